// Shading figures, each a ratio of two measurements within one run:
//   linked_over_unlinked   flat with its colour linked to another flat, over flat alone: the
//                          price of one linked input is one more shader run, not a search
//   build_over_evaluate    setting up a hit's shading point over one flat evaluation
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki.h"
#include "trace/shading_point.h"

namespace kivrel {
namespace {

using Clock = std::chrono::steady_clock;

// Thread record 0 with its pools, as render setup leaves it.
struct ShadingSession {
  std::unique_ptr<RenderContext> context = std::make_unique<RenderContext>();
  RenderContext* previous = nullptr;
  ShadingSession() {
    KiBegin();
    previous = TheRenderContext();
    context->records[0].shading_pool = MemPoolCreate(1 << 16);
    context->records[0].sample_pool = MemPoolCreate(1 << 16);
    SetTheRenderContext(context.get());
  }
  ~ShadingSession() {
    SetTheRenderContext(previous);
    MemPoolDestroy(context->records[0].shading_pool);
    MemPoolDestroy(context->records[0].sample_pool);
    KiEnd();
  }
};

template <class F>
double SecondsPer(int n, F&& f) {
  const auto a = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(Clock::now() - a).count() / n;
}

void BM_ShadingRatios(benchmark::State& state) {
  ShadingSession session;
  KtNode* plain = KiNode("flat");
  KtNode* linked = KiNode("flat");
  KiNodeLink(KiNode("flat"), "color", linked);
  KtShaderGlobals* sg = KiShaderGlobals();
  KtRay ray{};
  ray.dir = {0, 0, -1};
  ray.origin = {0, 0, 1};
  HitEntry hit{};
  hit.t = 1;
  hit.robj.node = KiNode("list_aggregate");
  constexpr int kRuns = 200000;
  double linked_ratio = 0, build_ratio = 0;
  for (auto _ : state) {
    MemPool* pool = session.context->records[0].sample_pool;
    const double t_plain = SecondsPer(kRuns, [&] { KiShaderEvaluate(plain, sg); });
    const double t_linked = SecondsPer(kRuns, [&] { KiShaderEvaluate(linked, sg); });
    const double t_build = SecondsPer(kRuns, [&] {
      MemPoolPushMark(pool);
      KtShaderGlobals built;
      HitBuildShadingPoint(&built, &ray, &hit, false);
      benchmark::DoNotOptimize(built.point);
      MemPoolPopMark(pool);
    });
    linked_ratio = t_linked / t_plain;
    build_ratio = t_build / t_plain;
  }
  state.counters["linked_over_unlinked"] = linked_ratio;
  state.counters["build_over_evaluate"] = build_ratio;
  KiShaderGlobalsDestroy(sg);
}
BENCHMARK(BM_ShadingRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivrel
