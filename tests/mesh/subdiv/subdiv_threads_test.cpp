// Meshes subdivided on several threads at once, the first of them filling the weight tables,
// give what one thread gives.
#include <thread>
#include <vector>

#include "mesh/subdiv/subdiv_fixture.h"

namespace kivrel::testing {
namespace {

std::vector<float> LimitOfCreasedCube() {
  auto cube = MakeSubdivMesh(CubePoints(), CubeFaces());
  cube->creases = {{0, 1, 1.5f}, {5, 7, kInfiniteSharpness}};
  cube->compute_normals = 1;
  for (int i = 0; i < 3; ++i) SubdivideOnce(*cube, false);
  SubdivideOnce(*cube, true);
  std::vector<float> out = cube->vertex_data;
  out.insert(out.end(), cube->limit_normals.begin(), cube->limit_normals.end());
  return out;
}

TEST(SubdivThreads, ConcurrentMeshesMatchOneThread) {
  constexpr int kThreads = 8;
  std::vector<std::vector<float>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&results, t] { results[t] = LimitOfCreasedCube(); });
  for (std::thread& t : threads) t.join();
  const std::vector<float> alone = LimitOfCreasedCube();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], alone) << "thread " << t;
}

}  // namespace
}  // namespace kivrel::testing
