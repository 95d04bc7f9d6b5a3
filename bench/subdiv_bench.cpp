// Uniform Catmull-Clark refinement of the cube to its limit surface with normals and corner
// tangents, at two sizes in one run, each a ratio within the run:
//   time_per_quad_ratio   seconds a final quad at 6 x 4^8 quads over the same at 6 x 4^5
//   bytes_per_quad_ratio  the largest working storage seen between steps, a final quad, likewise
// Both stay near 1 when time and memory grow in proportion to the quads made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mesh/subdiv/subdiv_mesh.h"
#include "mesh/subdiv/subdiv_weights.h"
#include "mesh/subdiv/subdivide.h"

namespace kivrel {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
uint64_t Bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

uint64_t MeshBytes(const SubdivMesh& m) {
  return Bytes(m.vertex_data) + Bytes(m.limit_normals) + Bytes(m.corner_du) + Bytes(m.corner_dv) +
         Bytes(m.face_sizes) + Bytes(m.face_shader) + Bytes(m.face_origin) + Bytes(m.face_vertices) +
         Bytes(m.corner_normal_index) + Bytes(m.face_offsets) + Bytes(m.face_edges) + Bytes(m.creases);
}

void LoadCube(SubdivMesh& m) {
  for (int i = 0; i < 8; ++i)
    for (int axis = 0; axis < 3; ++axis) m.vertex_data.push_back((i >> axis) & 1 ? 1.0f : -1.0f);
  m.face_vertices = {0, 4, 6, 2, 1, 3, 7, 5, 0, 1, 5, 4, 2, 6, 7, 3, 0, 2, 3, 1, 4, 5, 7, 6};
  m.face_sizes.assign(6, 4);
  m.face_shader.assign(6, 0);
  m.face_origin = {0, 1, 2, 3, 4, 5};
  m.vertex_count = 8;
  m.stride = 3;
  m.key_count = 1;
  m.pin_corners = 1;
  m.compute_normals = 1;
  m.deriv_components = 3;
}

struct Run {
  double seconds;
  uint64_t peak_bytes;
  uint64_t quads;
};

Run RefineCube(uint32_t levels) {
  SubdivMesh m;
  LoadCube(m);
  uint64_t peak = 0;
  const auto start = Clock::now();
  for (uint32_t i = 0; i < levels; ++i) {
    SubdivideOnce(m, false);
    peak = std::max(peak, MeshBytes(m));
  }
  SubdivideOnce(m, true);
  peak = std::max(peak, MeshBytes(m));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, peak, m.faceCount()};
}

void BM_UniformRefinement(benchmark::State& state) {
  if (!ValenceWeightsReady()) InitValenceWeights();
  Run small{}, large{};
  for (auto _ : state) {
    small = RefineCube(5);
    large = RefineCube(8);
    benchmark::DoNotOptimize(large.quads);
  }
  state.counters["quads_small"] = double(small.quads);
  state.counters["quads_large"] = double(large.quads);
  state.counters["ns_per_quad_large"] = large.seconds * 1e9 / double(large.quads);
  state.counters["bytes_per_quad_large"] = double(large.peak_bytes) / double(large.quads);
  state.counters["time_per_quad_ratio"] =
      (large.seconds / double(large.quads)) / (small.seconds / double(small.quads));
  state.counters["bytes_per_quad_ratio"] =
      (double(large.peak_bytes) / double(large.quads)) / (double(small.peak_bytes) / double(small.quads));
}

BENCHMARK(BM_UniformRefinement)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kivrel
