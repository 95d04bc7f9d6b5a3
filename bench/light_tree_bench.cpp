// Light lookup figures, each a ratio of two measurements within one run. Lights stand on a
// square grid of one spacing, each reaching a box of 1.5 spacings around it, so that every
// shading point is offered nine of them whatever the size of the scene:
//   point_10000_over_100   setting up a shading point among 10,000 lights over the same among
//                          100 (the tree's depth is all that grows)
//   list_10000_over_100    the light list alone, likewise
//   brute_over_tree        the light list among 10,000 lights without the tree over with it
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "../tests/scene/node_types.h"
#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki.h"
#include "ki/version.h"
#include "trace/light_record.h"
#include "trace/light_tree.h"
#include "trace/shading_point.h"

namespace kivrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr float kSpacing = 10;
constexpr float kReach = 1.5f * kSpacing;
constexpr int kPoints = 4096;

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
    InstallNodeEntry(KI_NODE_LIGHT, KI_TYPE_NONE, "grid_light", nullptr,
                     testing::MethodsOf<testing::LightHeadOnly>(), KI_VERSION);
  }
  ~ShadingSession() {
    TheUniverse()->light_tree = nullptr;
    TheUniverse()->lights.clear();
    SetTheRenderContext(previous);
    MemPoolDestroy(context->records[0].shading_pool);
    MemPoolDestroy(context->records[0].sample_pool);
    KiEnd();
  }
  MemPool* pool() const { return context->records[0].sample_pool; }
};

// A side x side grid of lights and its tree, and shading points spread over the grid.
struct LightGrid {
  std::vector<KtNode*> lights;
  LightTree tree;
  std::vector<KtRay> rays;

  explicit LightGrid(int side) {
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j) {
        KtNode* light = KiNode("grid_light");
        const KtPoint c = {float(i) * kSpacing, float(j) * kSpacing, 2};
        MutableLightDataOf(light)->influence_box = {{c.x - kReach, c.y - kReach, c.z - kReach},
                                                    {c.x + kReach, c.y + kReach, c.z + kReach}};
        lights.push_back(light);
      }
    MemPool* scratch = MemPoolCreate(8 * lights.size());
    KtBBox box;
    tree.root = BuildLightTree(tree, lights.data(), int32_t(lights.size()), scratch, 0, &box);
    MemPoolDestroy(scratch);
    std::mt19937 random{uint32_t(side)};
    // Inside the grid by more than a reach, so that each point sees as many lights in both.
    std::uniform_real_distribution<float> where(2 * kSpacing, float(side - 3) * kSpacing);
    for (int k = 0; k < kPoints; ++k) {
      KtRay ray{};
      ray.type = KI_RAY_CAMERA;
      ray.origin = {where(random), where(random), 1};
      ray.dir = {0, 0, -1};
      ray.maxdist = 1e30;
      rays.push_back(ray);
    }
  }
  void install(bool with_tree) {
    TheUniverse()->lights = lights;
    TheUniverse()->light_tree = with_tree ? &tree : nullptr;
  }
};

// Seconds per shading point of one pass over the grid's points.
template <class F>
double SecondsPerPoint(const LightGrid& grid, MemPool* pool, F&& f) {
  const auto a = Clock::now();
  int32_t offered = 0;
  for (const KtRay& ray : grid.rays) {
    MemPoolPushMark(pool);
    offered += f(ray);
    MemPoolPopMark(pool);
  }
  benchmark::DoNotOptimize(offered);
  return std::chrono::duration<double>(Clock::now() - a).count() / double(grid.rays.size());
}

void BM_LightTreeRatios(benchmark::State& state) {
  ShadingSession session;
  LightGrid small(10), large(100);
  HitEntry hit{};
  hit.t = 1;
  hit.robj.node = KiNode("list_aggregate");
  const auto build_point = [&](const KtRay& ray) {
    KtShaderGlobals sg;
    HitEntry h = hit;
    HitBuildShadingPoint(&sg, &ray, &h, false);
    return sg.light_count;
  };
  const auto light_list = [&](const KtRay& ray) {
    KtShaderGlobals sg{};
    sg.point = {ray.origin.x, ray.origin.y, 0};
    ShadingPointLightList(&sg);
    return sg.light_count;
  };
  double point_small = 0, point_large = 0, list_small = 0, list_large = 0, brute = 0;
  for (auto _ : state) {
    small.install(true);
    point_small += SecondsPerPoint(small, session.pool(), build_point);
    list_small += SecondsPerPoint(small, session.pool(), light_list);
    large.install(true);
    point_large += SecondsPerPoint(large, session.pool(), build_point);
    list_large += SecondsPerPoint(large, session.pool(), light_list);
    large.install(false);
    brute += SecondsPerPoint(large, session.pool(), light_list);
  }
  const double n = double(state.iterations());
  state.counters["point_100_ns"] = 1e9 * point_small / n;
  state.counters["point_10000_ns"] = 1e9 * point_large / n;
  state.counters["point_10000_over_100"] = point_large / point_small;
  state.counters["list_10000_over_100"] = list_large / list_small;
  state.counters["brute_over_tree"] = brute / list_large;
}
BENCHMARK(BM_LightTreeRatios)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivrel
