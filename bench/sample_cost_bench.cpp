// The cost of one more camera sample (sample_cost.h) in the room and the yard of scenes.h, at 4
// and 16 camera samples a pixel: BM_SampleCost/SCENE/THREADS renders 960 x 540 on eight threads
// and 480 x 270 on one. The field has its own, BM_FieldSampleCost.
#include <benchmark/benchmark.h>

#include <string>

#include "child_renders.h"
#include "sample_cost.h"
#include "scenes.h"

namespace kivrel::bench {
namespace {

ChildScene SizedScene(SceneKind kind, int threads, int aa) {
  ChildScene scene;
  scene.build = [kind, threads, aa] {
    const SceneSize size = threads > 1 ? SceneSize{960, 540, aa, 1.0} : SceneSize{480, 270, aa, 1.0};
    if (!BuildScene(kind, size)) return false;
    SetOutput(TimingDisplayDriver("bench_display"));
    return true;
  };
  scene.cleanup = RemoveSceneFiles;
  return scene;
}

void BM_SampleCost(benchmark::State& state, SceneKind kind) {
  const int threads = int(state.range(0));
  MeasureSampleCost(state, threads, [kind, threads](int aa) { return SizedScene(kind, threads, aa); });
}

const bool kRegistered = [] {
  for (SceneKind kind : {SceneKind::kRoom, SceneKind::kYard})
    benchmark::RegisterBenchmark(("BM_SampleCost/" + std::string(SceneName(kind))).c_str(), BM_SampleCost,
                                 kind)
        ->Arg(8)
        ->Arg(1)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
}  // namespace kivrel::bench
