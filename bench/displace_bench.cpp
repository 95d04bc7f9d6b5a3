// Displacement with a costly shader (about 5 microseconds a vertex) shared by the threads that
// reach the mesh, as a ratio within one run:
//   displace_speedup   the displacement's wall time with one thread over that with eight
//                      threads reaching the mesh at once (the wedge table and the finishing
//                      stay serial)
//   first_ray_speedup  the same for the whole first ray, the mesh's serial preparation and its
//                      hierarchy included
#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "core/stats.h"
#include "ki.h"
#include "mesh/polymesh.h"

namespace kivrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Dependent arithmetic that takes about 5 microseconds on one core, calibrated once; a fixed
// amount of work, so that threads waiting for a core do not count as working.
uint64_t g_spin_steps = 0;
uint64_t Spin(uint64_t steps) {
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; i < steps; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  return x;
}
void Calibrate() {
  if (g_spin_steps) return;
  const uint64_t trial = 1 << 22;
  const auto a = Clock::now();
  benchmark::DoNotOptimize(Spin(trial));
  const double s = std::chrono::duration<double>(Clock::now() - a).count();
  g_spin_steps = uint64_t(double(trial) * 5e-6 / s) + 1;
}

void CostlyEvaluate(KtNode*, KtShaderGlobals* sg) {
  benchmark::DoNotOptimize(Spin(g_spin_steps));
  sg->out.FLT = 0.1f * sg->u;
}
void NoParams(KtList*, KtMetaDataStore*) {}
const KtCommonMethods kCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kShader = {CostlyEvaluate};
const KtNodeMethods kMethods = {&kCommon, &kShader};

// A grid of n x n quads with uv = (x, y), displaced by the costly shader.
void MakeGrid(uint32_t n) {
  std::vector<uint32_t> nsides(n * n, 4), vidxs;
  std::vector<KtPoint> p;
  std::vector<KtPoint2> uv;
  for (uint32_t j = 0; j <= n; ++j)
    for (uint32_t i = 0; i <= n; ++i) {
      p.push_back({float(i) / float(n), float(j) / float(n), 0});
      uv.push_back({float(i) / float(n), float(j) / float(n)});
    }
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t a = j * (n + 1) + i;
      vidxs.insert(vidxs.end(), {a, a + 1, a + n + 2, a + n + 1});
    }
  KtNode* mesh = KiNode("polymesh");
  KiNodeSetArray(mesh, "nsides", KiArrayConvert(uint32_t(nsides.size()), 1, KI_TYPE_UINT, nsides.data()));
  KiNodeSetArray(mesh, "vidxs", KiArrayConvert(uint32_t(vidxs.size()), 1, KI_TYPE_UINT, vidxs.data()));
  KiNodeSetArray(mesh, "uvidxs", KiArrayConvert(uint32_t(vidxs.size()), 1, KI_TYPE_UINT, vidxs.data()));
  KiNodeSetArray(mesh, "vlist", KiArrayConvert(uint32_t(p.size()), 1, KI_TYPE_POINT, p.data()));
  KiNodeSetArray(mesh, "uvlist", KiArrayConvert(uint32_t(uv.size()), 1, KI_TYPE_POINT2, uv.data()));
  KtNode* shader = KiNode("costly_displacement");
  KiNodeSetArray(mesh, "disp_map", KiArrayConvert(1, 1, KI_TYPE_NODE, &shader));
}

struct Times {
  double first_ray;     // from the moment the threads aim at the mesh until the last has its hit
  double displacement;  // the displacement's own wall time, as its statistics count it
};

Times DisplaceSeconds(int threads) {
  KiBegin();
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "costly_displacement", nullptr, &kMethods, nullptr);
  KiNodeSetInt(KiUniverseGetOptions(), "threads", 8);
  MakeGrid(150);
  KiRender(KI_RENDER_MODE_FREE);
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      KtShaderGlobals* sg = KiShaderGlobals();
      KtShaderGlobals* hit = KiShaderGlobals();
      sg->tid = hit->tid = uint8_t(t);
      KtPoint o = {0.5f, 0.5f, 10};
      KtVector d = {0, 0, -1};
      KtRay ray;
      KiMakeRay(&ray, KI_RAY_CAMERA, &o, &d, 1e30, sg);
      start.arrive_and_wait();
      KiTraceProbe(&ray, hit);
      KiShaderGlobalsDestroy(hit);
      KiShaderGlobalsDestroy(sg);
    });
  start.arrive_and_wait();
  const auto a = Clock::now();
  for (std::thread& t : pool) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - a).count();
  ThreadStats* sum = SumAllThreadStats();
  const Times t = {s, 1e-6 * double(sum->displacement_time)};
  ThreadStats::destroy(sum);
  KiEnd();
  return t;
}

void BM_DisplaceSpeedup(benchmark::State& state) {
  Calibrate();
  Times one = {}, eight = {};
  for (auto _ : state) {
    const Times a = DisplaceSeconds(1), b = DisplaceSeconds(8);
    one = {one.first_ray + a.first_ray, one.displacement + a.displacement};
    eight = {eight.first_ray + b.first_ray, eight.displacement + b.displacement};
  }
  state.counters["one_thread_s"] = one.displacement / double(state.iterations());
  state.counters["eight_threads_s"] = eight.displacement / double(state.iterations());
  state.counters["displace_speedup"] = one.displacement / eight.displacement;
  // The whole first ray, with the serial preparation of the mesh and its hierarchy.
  state.counters["first_ray_speedup"] = one.first_ray / eight.first_ray;
}
BENCHMARK(BM_DisplaceSpeedup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
