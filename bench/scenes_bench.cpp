// Whole renders of the production-size scenes of scenes.h. For each scene, one process of eight
// threads and eight processes of one thread each (child_renders.h) are started together and
// take turns: the one process renders, then the eight render at once, round after round. The
// first round builds the geometry; the later ones show the render once it is built, and their
// figures are medians over the rounds, each ratio taken from one round of each side.
//   first_pixel_s            from the first KiRender's start to its first bucket on eight
//                            threads: geometry, acceleration structures and the first bucket
//   mrays_per_s              rays traced in an eight-thread render once the geometry is built,
//                            from the statistics, over its wall time, in millions
//   threads_over_processes   the eight-thread render's throughput over that of the eight
//                            one-thread renders (images per second) of the next turn, once the
//                            geometry is built; target 0.9
//   first_render_ratio       the same for the first renders, geometry building included
//   peak_resident_mb         the eight-thread process's peak resident memory
//   render_s                 the eight-thread render's wall time once the geometry is built
// and, of the room alone, BM_SceneMemory/room: one eight-thread process, no one-thread ones
//   peak_resident_mb         its peak resident memory after the second render
//   steady_resident_mb       its resident memory after the second render
// KI_BENCH_QUICK=1 renders a tenth of the geometry at a smaller frame. KI_BENCH_PICTURES=DIR
// registers instead one small render of each scene to DIR/NAME.png, for looking at them, or
// with KI_BENCH_EXR=1 to DIR/NAME.exr in float, for comparing two builds' images.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_renders.h"
#include "scenes.h"

namespace {

using kivrel::bench::SceneKind;

constexpr int kThreads = 8;
// One round that builds the geometry, then rounds whose figures are medians.
constexpr int kRounds = 4;
// A one-thread child builds a million primitives alone: it may be silent for minutes.
constexpr int kPatience = 900;

bool Quick() {
  const char* quick = std::getenv("KI_BENCH_QUICK");
  return quick && *quick && *quick != '0';
}

kivrel::bench::SceneSize BenchSize() {
  kivrel::bench::SceneSize size;
  if (Quick()) size = {240, 135, 2, 0.1};
  return size;
}

kivrel::bench::ChildScene TimedScene(SceneKind kind) {
  kivrel::bench::ChildScene scene;
  scene.build = [kind] {
    if (!kivrel::bench::BuildScene(kind, BenchSize())) return false;
    kivrel::bench::SetOutput(kivrel::bench::TimingDisplayDriver("bench_display"));
    return true;
  };
  scene.cleanup = kivrel::bench::RemoveSceneFiles;
  return scene;
}

void BM_Scene(benchmark::State& state, SceneKind kind) {
  using kivrel::bench::ChildGroup;
  using kivrel::bench::Median;
  using kivrel::bench::Round;
  for (auto _ : state) {
    ChildGroup t(1, kThreads, kRounds, TimedScene(kind), kPatience);
    ChildGroup p(kThreads, 1, kRounds, TimedScene(kind), kPatience);
    Round first_t, first_p;
    bool ok = t.round(&first_t) && p.round(&first_p);
    std::vector<double> render_s, mrays, ratio;
    double peak_kb = ok ? first_t.children[0].peak_resident_kb : 0;  // a peak never falls
    for (int round = 1; round < kRounds && ok; ++round) {
      Round rt, rp;
      ok = t.round(&rt) && p.round(&rp);
      if (!ok) break;
      const kivrel::bench::RenderReport& r = rt.children[0];
      render_s.push_back(r.end - r.start);
      peak_kb = r.peak_resident_kb;
      mrays.push_back(r.rays / (r.end - r.start) * 1e-6);
      // Images per second: one in t against eight in p.
      ratio.push_back((1 / rt.span()) / (kThreads / rp.span()));
    }
    if (!(t.finish() && p.finish() && ok)) {
      state.SkipWithError("a render failed");
      return;
    }
    const kivrel::bench::RenderReport& first = first_t.children[0];
    state.counters["first_pixel_s"] = first.first_bucket > 0 ? first.first_bucket - first.start : 0;
    state.counters["render_s"] = Median(render_s);
    state.counters["mrays_per_s"] = Median(mrays);
    state.counters["threads_over_processes"] = Median(ratio);
    state.counters["first_render_ratio"] = (1 / first_t.span()) / (kThreads / first_p.span());
    state.counters["peak_resident_mb"] = peak_kb / 1024;
  }
}

void BM_SceneMemory(benchmark::State& state, SceneKind kind) {
  for (auto _ : state) {
    const auto t = kivrel::bench::ConcurrentRenders(1, kThreads, kRounds, TimedScene(kind), kPatience);
    if (t.size() != kRounds) {
      state.SkipWithError("a render failed");
      return;
    }
    state.counters["peak_resident_mb"] = t[1].children[0].peak_resident_kb / 1024;
    state.counters["steady_resident_mb"] = t[1].children[0].resident_kb / 1024;
  }
}

// One small render of the scene into dir/NAME.png.
void BM_ScenePicture(benchmark::State& state, SceneKind kind, std::string dir) {
  kivrel::bench::ChildScene scene;
  scene.build = [kind, dir] {
    if (!kivrel::bench::BuildScene(kind, {320, 180, 3, 0.25})) return false;
    const std::string path = dir + "/" + kivrel::bench::SceneName(kind);
    if (const char* exr = std::getenv("KI_BENCH_EXR"); exr && *exr && *exr != '0')
      kivrel::bench::SetExrOutput((path + ".exr").c_str());
    else
      kivrel::bench::SetPngOutput((path + ".png").c_str());
    return true;
  };
  scene.cleanup = kivrel::bench::RemoveSceneFiles;
  for (auto _ : state)
    if (kivrel::bench::ConcurrentRenders(1, kThreads, 1, scene, kPatience).size() != 1)
      state.SkipWithError("the render failed");
}

const bool kRegistered = [] {
  const char* pictures = std::getenv("KI_BENCH_PICTURES");
  for (SceneKind kind : kivrel::bench::kAllScenes) {
    const std::string name = kivrel::bench::SceneName(kind);
    benchmark::internal::Benchmark* b =
        pictures && *pictures ? benchmark::RegisterBenchmark(("BM_ScenePicture/" + name).c_str(),
                                                             BM_ScenePicture, kind, std::string(pictures))
                              : benchmark::RegisterBenchmark(("BM_Scene/" + name).c_str(), BM_Scene, kind);
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("BM_SceneMemory/room", BM_SceneMemory, SceneKind::kRoom)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
