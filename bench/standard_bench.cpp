// What a default standard costs a hit against lambert, the same Lambertian surface: a camera
// ray to a sphere under a shadowed point light, traced and shaded, timed in turns within one
// run. Read as ratios:
//   standard_over_lambert           direct light only
//   standard_over_lambert_bounce    with one diffuse bounce of 1 x 1 rays under a white sky
#include <benchmark/benchmark.h>

#include <chrono>

#include "ki.h"

namespace {

using Clock = std::chrono::steady_clock;

// A session with the sphere shaded by a node of `shader`; false when it cannot be lit.
bool LitSphere(const char* shader, bool bounce, KtRay* ray) {
  KiBegin();
  KiMsgSetCallback(nullptr);
  KiMsgSetConsoleFlags(0);
  KtNode* sphere = KiNode("sphere");
  KtNode* surface = KiNode(shader);
  KtNode* light = KiNode("point_light");
  if (!sphere || !surface || !light) return false;
  KiNodeSetArray(sphere, "shader", KiArray(1, 1, KI_TYPE_NODE, surface));
  KiNodeSetPnt(light, "position", -4, 3, 0);
  KiNodeSetFlt(light, "intensity", 20);
  if (bounce) {
    KtNode* sky = KiNode("sky");
    KiNodeSetPtr(KiUniverseGetOptions(), "background", sky);
    KiNodeSetInt(KiUniverseGetOptions(), "GI_diffuse_depth", 1);
    KiNodeSetInt(KiUniverseGetOptions(), "GI_diffuse_samples", 1);
  }
  KiRender(KI_RENDER_MODE_FREE);
  *ray = KtRay{};
  ray->type = KI_RAY_CAMERA;
  ray->origin = {-5, 0, 0};
  ray->dir = {1, 0, 0};
  ray->maxdist = 1e30;
  ray->weight = 1;
  ray->px = ray->py = 0.5f;
  KtTraceResult result;
  return KiTrace(ray, &result) && result.color.r > 0;  // also builds the accelerator
}

// Seconds per traced hit of the sphere shaded by `shader`.
double SecondsPerHit(const char* shader, bool bounce, int hits) {
  KtRay ray;
  double seconds = -1;
  if (LitSphere(shader, bounce, &ray)) {
    KtTraceResult result;
    const auto start = Clock::now();
    for (int i = 0; i < hits; ++i) benchmark::DoNotOptimize(KiTrace(&ray, &result));
    seconds = std::chrono::duration<double>(Clock::now() - start).count() / hits;
  }
  KiEnd();
  return seconds;
}

// The ratio of the two shaders' costs, the better of several turns of each so that a busy
// moment of the machine weighs on neither.
double StandardOverLambert(bool bounce) {
  constexpr int kHits = 50000, kTurns = 5;
  double lambert = 1e30, standard = 1e30;
  for (int turn = 0; turn < kTurns; ++turn) {
    const double l = SecondsPerHit("lambert", bounce, kHits), s = SecondsPerHit("standard", bounce, kHits);
    if (l < 0 || s < 0) return -1;
    lambert = l < lambert ? l : lambert;
    standard = s < standard ? s : standard;
  }
  return standard / lambert;
}

void BM_StandardAgainstLambert(benchmark::State& state) {
  double direct = 0, bounce = 0;
  for (auto _ : state) {
    direct = StandardOverLambert(false);
    bounce = StandardOverLambert(true);
  }
  if (direct < 0 || bounce < 0) {
    state.SkipWithError("the sphere, a shader or the light is missing, or the sphere is not lit");
    return;
  }
  state.counters["standard_over_lambert"] = direct;
  state.counters["standard_over_lambert_bounce"] = bounce;
}
BENCHMARK(BM_StandardAgainstLambert)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
