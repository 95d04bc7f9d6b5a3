// The pixel filters' figure, a ratio of two measurements within one run:
//   gaussian_inline_speedup  a 64 x 64 bucket of RGBA samples (9 a pixel) filtered by the
//                            general weighted mean with the Gaussian as an opaque weight
//                            function, over the same through the Gaussian's inlined path
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "../tests/filters/sample_grid.h"

namespace kivrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBucket = 64, kSpp = 9, kMargin = 1;

// The padded bucket's samples on a jittered 3 x 3 grid, with smoothly varying colours.
void Fill(SampleGrid* g) {
  for (int y = -kMargin; y < kBucket + kMargin; ++y)
    for (int x = -kMargin; x < kBucket + kMargin; ++x)
      for (int s = 0; s < kSpp; ++s) {
        const float j = float((x * 7 + y * 13 + s * 5) % 11) / 11.0f;
        const KtPoint2 p = {(float(s % 3) + j) / 3.0f, (float(s / 3) + 1 - j) / 3.0f};
        const KtRGBA v = {std::sin(float(x) * 0.1f), float(y) / kBucket, p.x, 1};
        g->put(x, y, s, p, &v);
      }
}

double FilterBucket(SampleGrid* g, KtFilterWeightFunc weight) {
  const auto start = Clock::now();
  for (int y = 0; y < kBucket; ++y)
    for (int x = 0; x < kBucket; ++x) {
      KtRGBA out = {};
      KtAOVSampleIterator it = g->iterator(1, 1.0f, x, y);
      FilterWeightedAccumulate(&it, KI_TYPE_RGBA, weight, &out, 2.0f);
      benchmark::DoNotOptimize(out);
    }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GaussianInline(benchmark::State& state) {
  SampleGrid g(KI_TYPE_RGBA, -kMargin, -kMargin, kBucket - 1 + kMargin, kBucket - 1 + kMargin, kSpp);
  Fill(&g);
  const KtFilterWeightFunc opaque = [](float dx, float dy, float w) { return GaussianWeight(dx, dy, w); };
  double inlined = 0, general = 0;
  for (auto _ : state) {
    general += FilterBucket(&g, opaque);
    inlined += FilterBucket(&g, GaussianWeight);
  }
  state.counters["general_s"] = general / double(state.iterations());
  state.counters["inlined_s"] = inlined / double(state.iterations());
  state.counters["gaussian_inline_speedup"] = general / inlined;
}
BENCHMARK(BM_GaussianInline)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
