// The cost of a camera ray with derivatives, each a ratio of two measurements within one run:
//   <type>_over_ortho   a ray of the camera type over a ray of the orthographic camera, the
//                       cheapest generator; the lens cameras with an open aperture
#include <benchmark/benchmark.h>

#include <chrono>

#include "ki.h"
#include "scene/node_jobs.h"
#include "trace/camera_record.h"

namespace kivrel {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsPerRay(const KtNode* camera, int rays) {
  KtCameraInput in = {0, 0, 0.01f, 0.01f, 0, 0, 0};
  KtCameraOutput out;
  float sum = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rays; ++i) {
    in.sx = float(i % 100) * 0.018f - 0.9f;
    in.sy = float(i / 100 % 100) * 0.013f - 0.65f;
    in.lensx = float(i % 37) / 37;
    in.lensy = float(i % 53) / 53;
    PresetCameraOutput(&out);
    CameraRayWithDifferentials(camera, &in, &out, 0);
    sum += out.dir.x;
  }
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(Clock::now() - t0).count() / rays;
}

KtNode* Made(const char* type, bool lens) {
  KtNode* n = KiNode(type);
  if (lens) KiNodeSetArray(n, "aperture_size", KiArray(1, 1, KI_TYPE_FLOAT, 0.1));
  UpdateNode(n);
  return n;
}

void BM_CameraRays(benchmark::State& state) {
  KiBegin();
  const struct {
    const char* type;
    bool lens;
    const char* figure;
  } kTypes[] = {
      {"persp_camera", false, "persp_over_ortho"},         {"persp_camera", true, "persp_lens_over_ortho"},
      {"fisheye_camera", true, "fisheye_lens_over_ortho"}, {"cyl_camera", false, "cyl_over_ortho"},
      {"spherical_camera", false, "spherical_over_ortho"},
  };
  const KtNode* ortho = Made("ortho_camera", false);
  constexpr int kRays = 1 << 20;
  double base = 0, cost[std::size(kTypes)] = {};
  for (auto _ : state) {
    base += SecondsPerRay(ortho, kRays);
    for (size_t i = 0; i < std::size(kTypes); ++i)
      cost[i] += SecondsPerRay(Made(kTypes[i].type, kTypes[i].lens), kRays);
  }
  state.counters["ortho_ns"] = 1e9 * base / double(state.iterations());
  for (size_t i = 0; i < std::size(kTypes); ++i) state.counters[kTypes[i].figure] = cost[i] / base;
  KiEnd();
}
BENCHMARK(BM_CameraRays)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kivrel
