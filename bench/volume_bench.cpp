// Marching a volume, each figure a ratio within one run:
//   time_ratio      a ray through a slab marched in 1000 steps over one marched in 250; it
//                   should be close to step_ratio (4): the cost of a march is its steps
//   allocations     heap allocations and mutex locks of the marching rays once the scene is
//   locks           built, and the growth of the thread's pools; any of them fails the run
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/trace/volume_medium.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "heap_counter.h"
#include "ki.h"

namespace kivrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using bench::t_allocations;
using bench::t_counting;
using bench::t_locks;

constexpr float kFineStep = 0.01f, kCoarseStep = 0.04f;

// A thin, faintly emitting slab of extinction 0.01 from x = -5 to 5, at height y.
void AddSlab(float y, float step) {
  KtNode* medium = KiNode("test_medium");
  KiNodeSetRGB(medium, "attenuation", 0.01f, 0.01f, 0.01f);
  KiNodeSetRGB(medium, "emission", 0.01f, 0.01f, 0.01f);
  KtNode* box = KiNode("box");
  KiNodeSetPnt(box, "min", -5, y - 0.5f, -0.5f);
  KiNodeSetPnt(box, "max", 5, y + 0.5f, 0.5f);
  KiNodeSetFlt(box, "step_size", step);
  KiNodeSetArray(box, "shader", KiArray(1, 1, KI_TYPE_NODE, medium));
}

KtRay RayAt(float y) {
  KtRay ray{};
  ray.type = KI_RAY_CAMERA;
  ray.origin = {-10, y, 0};
  ray.dir = {1, 0, 0};
  ray.maxdist = 1e30;
  ray.weight = 1;
  ray.px = ray.py = 0.5f;
  return ray;
}

double TimeTraces(const KtRay& ray, int count, KtTraceResult* result) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(KiTrace(&ray, result));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_MarchSteps(benchmark::State& state) {
  KiBegin();
  KiMsgSetCallback(nullptr);
  InstallTestMedium();
  AddSlab(0, kFineStep);
  AddSlab(3, kCoarseStep);
  KiRender(KI_RENDER_MODE_FREE);
  ThreadShadingRecord* record = ThreadRecord(0);
  const KtRay fine = RayAt(0), coarse = RayAt(3);
  KtTraceResult result;
  // The first rays build the accelerators and warm the pools.
  KiTrace(&fine, &result);
  KiTrace(&coarse, &result);
  if (!record || !record->sample_pool || !(result.opacity.r > 0)) {
    state.SkipWithError("the rays do not reach the slabs");
    KiEnd();
    return;
  }
  const uint64_t pool_bytes = record->sample_pool->total_bytes + record->shading_pool->total_bytes;
  double fine_s = 0, coarse_s = 0;
  t_allocations = t_locks = 0;
  for (auto _ : state) {
    t_counting = true;
    fine_s += TimeTraces(fine, 50, &result);
    coarse_s += TimeTraces(coarse, 200, &result);
    t_counting = false;
  }
  const uint64_t grown = record->sample_pool->total_bytes + record->shading_pool->total_bytes - pool_bytes;
  // Per ray: the fine slab took 50 rays an iteration, the coarse one 200.
  state.counters["time_ratio"] = (fine_s / 50) / (coarse_s / 200);
  state.counters["step_ratio"] = kCoarseStep / kFineStep;
  state.counters["allocations"] = double(t_allocations);
  state.counters["locks"] = double(t_locks);
  state.counters["pool_growth"] = double(grown);
  if (t_allocations || t_locks || grown) state.SkipWithError("a marching ray allocated or locked");
  KiEnd();
}
BENCHMARK(BM_MarchSteps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivrel::testing
