// The yard of scenes.h: 256 small lamps among 300 boxes at night, one diffuse bounce. Fifteen in
// sixteen lamps reach a few metres, so the light lookup tree offers a shading point only those
// near it; the rest have no decay and light every point.
//
// BM_YardNoise renders the yard twice at 640 x 360 and 2 x 2 camera samples a pixel on eight
// threads, with two seeds, and compares the images:
//   variance     the mean over pixels and channels of the estimate's variance, (a - b)^2 / 2
//   mean         the image's mean value, for scale
//   frame_s      the second render's wall time
//   efficiency   1 / (variance * frame_s): the measure that sets a renderer's speed against its
//                noise, for comparing with another renderer on the same yard
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "child_renders.h"
#include "ki.h"
#include "scenes.h"

namespace kivrel::bench {
namespace {

constexpr int kNoiseWidth = 640, kNoiseHeight = 360;

// The float RGBA image that the display driver's buckets fill.
struct Picture {
  std::vector<float> rgba = std::vector<float>(size_t(kNoiseWidth) * kNoiseHeight * 4);
};

void KeepBucket(int x, int y, int width, int height, void* buffer, void* data) {
  if (!buffer) return;
  auto* picture = static_cast<Picture*>(data);
  const auto* from = static_cast<const float*>(buffer);
  for (int j = 0; j < height; ++j)
    std::memcpy(&picture->rgba[(size_t(y + j) * kNoiseWidth + x) * 4], from + size_t(j) * width * 4,
                sizeof(float) * 4 * size_t(width));
  std::free(buffer);
}

// One render of the yard with the given seed into *picture; its wall time, or -1 on failure.
double RenderYard(int seed, Picture* picture) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  BuildScene(SceneKind::kYard, {kNoiseWidth, kNoiseHeight, 2, 1.0});
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", "yard_display");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&KeepBucket));
  KiNodeSetPtr(display, "callback_data", picture);
  KiNodeSetBool(display, "rgba_packing", false);
  SetOutput(display);
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetInt(options, "threads", 8);
  KiNodeSetInt(options, "AA_seed", seed);
  const double start = Now();
  const int status = KiRender(KI_RENDER_MODE_IMAGE);
  const double seconds = Now() - start;
  KiEnd();
  return status == KI_SUCCESS ? seconds : -1;
}

void BM_YardNoise(benchmark::State& state) {
  for (auto _ : state) {
    Picture a, b;
    const double first = RenderYard(1, &a), second = RenderYard(2, &b);
    if (first < 0 || second < 0) {
      state.SkipWithError("a render failed");
      return;
    }
    double variance = 0, mean = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) {
      if (i % 4 == 3) continue;  // alpha is 1 wherever the ground is seen
      const double d = double(a.rgba[i]) - double(b.rgba[i]);
      variance += 0.5 * d * d;
      mean += 0.5 * (double(a.rgba[i]) + double(b.rgba[i]));
      ++n;
    }
    variance /= double(n);
    state.counters["variance"] = variance;
    state.counters["mean"] = mean / double(n);
    state.counters["frame_s"] = second;
    state.counters["efficiency"] = variance > 0 ? 1 / (variance * second) : 0;
  }
}
BENCHMARK(BM_YardNoise)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kivrel::bench
