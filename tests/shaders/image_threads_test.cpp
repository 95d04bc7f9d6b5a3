// image on many threads at once: the first lookups of each tile and of the block of high rows
// race, and every thread still reads every tile right.
#include <atomic>
#include <thread>
#include <vector>

#include "shaders/image_fixture.h"

namespace kivrel::testing {
namespace {

TEST_F(ImageTest, ThreadsRaceForTheFirstUseOfTilesAndOfTheHighRowBlock) {
  const struct {
    float u, v;
    int tile;
  } kTiles[] = {{0.5f, 0.5f, 1001},   {1.5f, 0.5f, 1002},   {2.5f, 0.5f, 1003},  {0.5f, 1.5f, 1011},
                {0.5f, 150.5f, 2501}, {1.5f, 150.5f, 2502}, {3.5f, 200.5f, 3004}};
  for (const auto& t : kTiles) WriteTile(t.tile);
  std::vector<KtNode*> nodes;
  for (int i = 0; i < 12; ++i) {
    nodes.push_back(Image(Path("tex.<udim>.tif")));
    UpdateNode(nodes.back());
  }
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads}, wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      KtShaderGlobals* sg = KiShaderGlobals();
      sg->tid = uint8_t(n);  // each its own statistics, as render workers have
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (KtNode* node : nodes)
        for (size_t k = 0; k < std::size(kTiles); ++k) {
          const auto& t = kTiles[(k + size_t(n)) % std::size(kTiles)];
          sg->u = t.u;
          sg->v = t.v;
          KiShaderEvaluate(node, sg);
          wrong += sg->out.RGBA.r != TileRed(t.tile) || sg->u != t.u;
        }
      KiShaderGlobalsDestroy(sg);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(TextureErrors(), 0);
}

}  // namespace
}  // namespace kivrel::testing
