// Eight threads reach a noise-displaced mesh at once and share its displacement: the vertices
// are those that one thread makes alone, bit for bit.
#include <barrier>
#include <cstring>
#include <thread>

#include "mesh/displace/displace_fixture.h"

namespace kivrel::testing {
namespace {

class DisplaceThreadsTest : public DisplaceTest {
 protected:
  // The displaced vertices of a noise-displaced grid, reached by `threads` threads at once.
  std::vector<KtPoint> Displaced(int threads) {
    Restart();
    KiNodeSetInt(KiUniverseGetOptions(), "threads", 8);
    KtNode* noise = KiNode("noise");
    KiNodeSetVec(noise, "scale", 7, 7, 7);
    KtNode* node = Displace(Grid(48), noise, 0.2f, 0.5f);
    KiNodeSetBool(node, "smoothing", true);
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    std::barrier start(threads);
    std::atomic<int> misses{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        KtShaderGlobals* sg = KiShaderGlobals();
        KtShaderGlobals* hit = KiShaderGlobals();
        sg->tid = hit->tid = uint8_t(t);
        KtPoint o = {0.3f + 0.01f * float(t), 0.4f, 10};
        KtVector d = {0, 0, -1};
        KtRay ray;
        KiMakeRay(&ray, KI_RAY_CAMERA, &o, &d, 1e30, sg);
        start.arrive_and_wait();
        misses += !KiTraceProbe(&ray, hit);
        KiShaderGlobalsDestroy(hit);
        KiShaderGlobalsDestroy(sg);
      });
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(misses.load(), 0);
    const PolyMesh* mesh = PolyMeshOf(node);
    EXPECT_EQ(mesh->prep_state, kMeshPacked);
    EXPECT_EQ(mesh->disp_work, nullptr);
    return {mesh->vlist, mesh->vlist + mesh->num_vertices};
  }
};

TEST_F(DisplaceThreadsTest, EightThreadsDisplaceAsOneDoes) {
  const std::vector<KtPoint> one = Displaced(1);
  const std::vector<KtPoint> eight = Displaced(8);
  ASSERT_EQ(one.size(), eight.size());
  EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(KtPoint)), 0);
  float lowest = 1e30f, highest = -1e30f;
  for (const KtPoint& p : one) lowest = std::fmin(lowest, p.z), highest = std::fmax(highest, p.z);
  EXPECT_LT(lowest, -0.01f);  // the noise moves vertices both ways
  EXPECT_GT(highest, 0.01f);
}

}  // namespace
}  // namespace kivrel::testing
