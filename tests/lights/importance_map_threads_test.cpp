// Threads that meet an unbuilt importance map fill its rows together: each row once, one
// finalisation, and nobody back before the map is ready.
#include <atomic>
#include <thread>
#include <vector>

#include "lights/importance_map.h"
#include "lights/light_fixture.h"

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

}  // namespace
}  // namespace kivrel::testing
