// Threads that meet an unbuilt importance map fill its rows together: each row once, one
// finalisation, and nobody back before the map is ready.
#include <atomic>
#include <thread>
#include <vector>

#include "core/mem_pool.h"
#include "lights/importance_map.h"
#include "lights/light_fixture.h"
#include "lights/uv_step_shader.h"

namespace kivrel::testing {
namespace {

std::atomic<int> g_texels{0};

KtRGB CountedTexel(void*, uint8_t, float u, float, float, float) {
  g_texels.fetch_add(1, std::memory_order_relaxed);
  return {u, u, u};
}

class ImportanceMapThreadsTest : public LightTest {};

TEST_F(ImportanceMapThreadsTest, ThreadsShareTheRowsOfOneBuild) {
  KtNode* node = KiNode("quad_light");
  KiNodeSetStr(node, "name", "q");
  for (int round = 0; round < 4; ++round) {
    ImportanceMap map;
    g_texels = 0;
    Forget();
    std::atomic<int> ready_on_return{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        if (ImportanceMapBuild(&map, 64, nullptr, CountedTexel, node, nullptr, uint8_t(t + 1)) &&
            ImportanceMapReady(&map))
          ready_on_return.fetch_add(1);
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ready_on_return.load(), 6);
    EXPECT_EQ(g_texels.load(), 64 * 64);
    int done = 0;
    for (const LoggedLine& l : CapturedLines())
      done += l.text.find("importance map done in") != std::string::npos;
    EXPECT_EQ(done, 1);
    EXPECT_NEAR(map.average_energy, 0.5f, 1e-5);
    ImportanceMapFreeArrays(&map);
  }
}

// Shading points on many threads meet one black map: it is built once, and the energy check
// warns once and switches the light off for all of them.
TEST_F(ImportanceMapThreadsTest, ThreadsPreparingATexturedLightCheckItsEnergyOnce) {
  InstallUvStep();
  ASSERT_TRUE(LoadText("uv_step { name black high 0 0 0 }"));
  const KtNode* l = Light("quad_light { name l vertices 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 color black }");
  ASSERT_NE(l, nullptr);
  constexpr int kThreads = 6;
  for (int t = 1; t <= kThreads; ++t) context_->records[t].shading_pool = MemPoolCreate(1 << 12);
  std::atomic<int> lit{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t)
    threads.emplace_back([&, t] {
      KtShaderGlobals sg{};
      sg.tid = uint8_t(t);
      sg.point = {0, 0, 0};
      sg.normal_facing = {0, 0, 1};
      void* data = nullptr;
      if (LightMethodsOf(l)->prepare(l, &sg, &data)) lit.fetch_add(1);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lit.load(), 0);
  EXPECT_EQ(Warnings("[quad_light] l quad light disabling light due to null energy"), 1);
  int done = 0;
  for (const LoggedLine& line : CapturedLines())
    done += line.text.find("importance map done in") != std::string::npos;
  EXPECT_EQ(done, 1);
  for (int t = 1; t <= kThreads; ++t) MemPoolDestroy(context_->records[t].shading_pool);
}

}  // namespace
}  // namespace kivrel::testing
