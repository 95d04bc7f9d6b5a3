// Meshes subdivided on several threads at once, the first of them filling the weight tables,
// give what one thread gives.
#include <thread>
#include <vector>

#include "mesh/subdiv/adaptive.h"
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

// The same cube tessellated at levels that differ from face to face, through face patches.
std::vector<float> TessellatedCreasedCube() {
  auto cube = MakeSubdivMesh(CubePoints(), CubeFaces());
  cube->creases = {{0, 1, 1.5f}, {5, 7, kInfiniteSharpness}};
  cube->compute_normals = 1;
  PrepareTopology(*cube);
  BuildVertexFaces(*cube);
  ComputeQuadNeighbours(*cube);
  cube->face_levels = {0x0303, 0x0202, 0x0303, 0x0202, 0x0303, 0x0202};
  // Equal levels along u and v need no turning across an edge.
  for (uint32_t side = 0; side < 24; ++side)
    cube->neighbour_levels.push_back(cube->face_levels[cube->quad_neighbours[side]]);
  AdaptiveSubdivide(*cube, false);
  std::vector<float> out = cube->vertex_data;
  out.insert(out.end(), cube->limit_normals.begin(), cube->limit_normals.end());
  return out;
}

TEST(SubdivThreads, ConcurrentMeshesMatchOneThread) {
  for (auto* run : {LimitOfCreasedCube, TessellatedCreasedCube}) {
    constexpr int kThreads = 8;
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&results, run, t] { results[t] = run(); });
    for (std::thread& t : threads) t.join();
    const std::vector<float> alone = run();
    EXPECT_GT(alone.size(), 1000u);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], alone) << "thread " << t;
  }
}

}  // namespace
}  // namespace kivrel::testing
