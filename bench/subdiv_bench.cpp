// Subdivision's figures, each a ratio or a measure within one run, all on one thread.
//
// BM_UniformRefinement: the engine alone refines the cube to its limit surface with normals
// and corner tangents at two sizes:
//   time_per_quad_ratio   seconds a final quad at 6 x 4^9 quads over the same at 6 x 4^8
//   bytes_per_quad_ratio  the largest working storage seen between steps, a final quad, likewise
// Both stay near 1 when time and memory grow in proportion to the quads made. Both sizes
// outgrow the processor's caches, whose step would otherwise be measured instead.
//
// BM_MillionQuads: a bumpy grid of 32 x 32 faces with smooth normals goes through the whole
// subdivision of a mesh at its first ray (loading, refinement, limit, write-back, triangle
// preparation), five levels to 1,048,576 quads, and then its hierarchy is built:
//   refine_over_build     the subdivision's processor time over the hierarchy build's (at most 2)
//   peak_bytes_per_quad   the most heap the subdivision held at once, a final quad (below 400)
//   time_per_quad_ratio, peak_per_quad_ratio
//                         the same figures a quad at five levels over four (262,144 quads),
//                         two sizes that both outgrow the processor's caches
// Processor times of the measuring thread, since other work may share the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include "../tests/mesh/prepared_mesh.h"
#include "accel/accel.h"
#include "core/mem_pool.h"
#include "heap_counter.h"
#include "ki.h"
#include "mesh/polymesh.h"
#include "mesh/subdiv/subdiv_driver.h"
#include "mesh/subdiv/subdiv_mesh.h"
#include "mesh/subdiv/subdiv_weights.h"
#include "mesh/subdiv/subdivide.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// ---- The engine alone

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
  const double start = ThreadSeconds();
  for (uint32_t i = 0; i < levels; ++i) {
    SubdivideOnce(m, false);
    peak = std::max(peak, MeshBytes(m));
  }
  SubdivideOnce(m, true);
  peak = std::max(peak, MeshBytes(m));
  return {ThreadSeconds() - start, peak, m.faceCount()};
}

// Refines the cube `repeat` times; the seconds summed, the largest storage and the quads of one.
Run RefineCubes(uint32_t levels, uint32_t repeat) {
  Run sum{0, 0, 0};
  for (uint32_t i = 0; i < repeat; ++i) {
    const Run r = RefineCube(levels);
    sum = {sum.seconds + r.seconds, std::max(sum.peak_bytes, r.peak_bytes), r.quads};
  }
  return sum;
}

void BM_UniformRefinement(benchmark::State& state) {
  if (!ValenceWeightsReady()) InitValenceWeights();
  // The smaller mesh is refined as often as makes the quads of one large one.
  Run small{0, 0, 0}, large{0, 0, 0};
  for (auto _ : state) {
    const Run s = RefineCubes(8, 4), l = RefineCubes(9, 1);
    small = {small.seconds + s.seconds, s.peak_bytes, 4 * s.quads};
    large = {large.seconds + l.seconds, l.peak_bytes, l.quads};
    benchmark::DoNotOptimize(large.quads);
  }
  const double runs = double(state.iterations());
  state.counters["quads_small"] = double(small.quads / 4);
  state.counters["quads_large"] = double(large.quads);
  state.counters["ns_per_quad_large"] = large.seconds * 1e9 / (runs * double(large.quads));
  state.counters["bytes_per_quad_large"] = double(large.peak_bytes) / double(large.quads);
  state.counters["time_per_quad_ratio"] =
      (large.seconds / double(large.quads)) / (small.seconds / double(small.quads));
  state.counters["bytes_per_quad_ratio"] =
      (double(large.peak_bytes) / double(large.quads)) / (double(small.peak_bytes) / double(small.quads / 4));
}

BENCHMARK(BM_UniformRefinement)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- A mesh through the driver and its hierarchy

constexpr uint32_t kGridFaces = 32;  // a side

KtArray* UInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}

// A "polymesh" node of kGridFaces^2 quads over a smooth, non-planar height field.
KtNode* BumpyGrid(uint32_t levels) {
  const uint32_t n = kGridFaces, row = n + 1;
  std::vector<KtPoint> points;
  for (uint32_t j = 0; j <= n; ++j)
    for (uint32_t i = 0; i <= n; ++i) {
      const float x = float(i) / float(n), y = float(j) / float(n);
      points.push_back(
          {x, y, 0.05f * std::sin(9.0f * x) * std::cos(7.0f * y) + 0.01f * float((i * 7 + j * 3) % 5)});
    }
  std::vector<uint32_t> nsides(n * n, 4), vidxs;
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t v : {j * row + i, j * row + i + 1, (j + 1) * row + i + 1, (j + 1) * row + i})
        vidxs.push_back(v);
  KtNode* node = KiNode("polymesh");
  KiNodeSetArray(node, "nsides", UInts(nsides));
  KiNodeSetArray(node, "vidxs", UInts(vidxs));
  KiNodeSetArray(node, "vlist", KiArrayConvert(uint32_t(points.size()), 1, KI_TYPE_POINT, points.data()));
  KiNodeSetStr(node, "subdiv_type", "catclark");
  KiNodeSetByte(node, "subdiv_iterations", uint8_t(levels));
  KiNodeSetBool(node, "smoothing", true);
  return node;
}

struct MeshRun {
  double refine_seconds = 0;
  double build_seconds = 0;
  int64_t peak_bytes = 0;
  uint64_t quads = 0;
};

// One ray into the mesh's unbuilt hierarchy from this thread alone.
double TimedBuild(KtNode* node) {
  Accel* accel = ShapeDataOf(node)->accel;
  if (!accel) return 0;
  MemPool* pool = MemPoolCreate(4096);
  const IsectRay ray = testing::MakeMeshRay({0.5f, 0.5f, 3}, {0, 0, -1});
  HitList* list = HitListCreate(pool, 1, 1e30f, false);
  ObjectRef obj{node, nullptr, 0, 0, nullptr};
  const double start = ThreadSeconds();
  accel->intersect(&obj, &ray, list);
  const double seconds = ThreadSeconds() - start;
  MemPoolDestroy(pool);
  return seconds;
}

MeshRun RefineAndBuild(uint32_t levels) {
  MeshRun run;
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  KiNodeSetInt(KiUniverseGetOptions(), "threads", 1);
  KtNode* node = BumpyGrid(levels);
  KiRender(KI_RENDER_MODE_FREE);
  bench::t_live_bytes = bench::t_peak_bytes = 0;
  bench::t_counting_bytes = true;
  const double start = ThreadSeconds();
  SubdivideMesh(node, 0);
  run.refine_seconds = ThreadSeconds() - start;
  bench::t_counting_bytes = false;
  run.peak_bytes = bench::t_peak_bytes;
  const PolyMesh* mesh = PolyMeshOf(node);
  run.quads = mesh ? mesh->num_quads : 0;
  GetOrCreateAccel(node, 0);
  run.build_seconds = TimedBuild(node);
  KiEnd();
  return run;
}

void BM_MillionQuads(benchmark::State& state) {
  // The smaller grid runs four times, for the quads of one large one; the times are summed.
  MeshRun small{}, large{};
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const MeshRun s = RefineAndBuild(4);
      small = {small.refine_seconds + s.refine_seconds, 0, s.peak_bytes, small.quads + s.quads};
    }
    const MeshRun l = RefineAndBuild(5);
    large = {large.refine_seconds + l.refine_seconds, large.build_seconds + l.build_seconds, l.peak_bytes,
             large.quads + l.quads};
  }
  if (large.quads != 1048576 * uint64_t(state.iterations()) || large.build_seconds <= 0) {
    state.SkipWithError("the grid was not refined to its million quads");
    return;
  }
  const auto per_quad = [](double value, const MeshRun& r) { return value / double(r.quads); };
  const double runs = double(state.iterations());
  state.counters["quads"] = double(large.quads) / runs;
  state.counters["refine_s"] = large.refine_seconds / runs;
  state.counters["build_s"] = large.build_seconds / runs;
  state.counters["refine_over_build"] = large.refine_seconds / large.build_seconds;
  state.counters["time_per_quad_ratio"] =
      per_quad(large.refine_seconds, large) / per_quad(small.refine_seconds, small);
  // The peaks are those of one run, the quads of one large grid and of one small one.
  const double large_peak = double(large.peak_bytes) * runs / double(large.quads);
  const double small_peak = double(small.peak_bytes) * 4 * runs / double(small.quads);
  state.counters["peak_bytes_per_quad"] = large_peak;
  state.counters["peak_per_quad_ratio"] = large_peak / small_peak;
}

BENCHMARK(BM_MillionQuads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kivrel
