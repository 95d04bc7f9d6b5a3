// The noise calls over the same 4096 points, so that their items per second compare within
// one run: the plain and periodic gradient noise, a four-octave sum, cell noise and the
// nearest two feature points.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ki/noise.h"

namespace kivrel {
namespace {

constexpr int kCount = 4096;

// The points are made on the first call and shared by every later one. The fixed seed repeats them
// from run to run, though another standard library may map the same generator output to other
// floats.
const std::vector<KtPoint>& Points() {
  static const std::vector<KtPoint> points = [] {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-100.0f, 100.0f);
    std::vector<KtPoint> p(kCount);
    for (KtPoint& q : p) q = {coord(rng), coord(rng), coord(rng)};
    return p;
  }();
  return points;
}

// The callable's type is a template parameter, so each lambda gets its own loop and can be
// inlined, without an indirect call in the timing. Points() runs before the loop, which keeps
// generation out of the figure.
template <class F>
void Run(benchmark::State& state, F noise) {
  const std::vector<KtPoint>& points = Points();
  for (auto _ : state) {
    float sum = 0.0f;
    for (const KtPoint& p : points) sum += noise(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_Perlin2(benchmark::State& s) {
  Run(s, [](KtPoint p) { return KiPerlin2({p.x, p.y}); });
}
void BM_Perlin3(benchmark::State& s) {
  Run(s, [](KtPoint p) { return KiPerlin3(p); });
}
void BM_Perlin4(benchmark::State& s) {
  // The x coordinate serves again as the fourth argument, so the input stays the same 4096 points.
  Run(s, [](KtPoint p) { return KiPerlin4(p, p.x); });
}
void BM_PeriodicPerlin3(benchmark::State& s) {
  Run(s, [](KtPoint p) { return KiPeriodicPerlin3(p, 8, 8, 8); });
}
void BM_Noise3FourOctaves(benchmark::State& s) {
  Run(s, [](KtPoint p) { return KiNoise3(p, 4, 0.0f, 2.0f); });
}
void BM_Noise3Distorted(benchmark::State& s) {
  // Differs from BM_Noise3FourOctaves only in the third argument, 0.5 instead of 0, so the gap
  // between their rates is that argument's cost.
  Run(s, [](KtPoint p) { return KiNoise3(p, 4, 0.5f, 2.0f); });
}
void BM_CellNoise3(benchmark::State& s) {
  Run(s, [](KtPoint p) { return KiCellNoise3(p); });
}
void BM_VCellNoise3(benchmark::State& s) {
  // Run sums floats, so one component stands for the whole vector result.
  Run(s, [](KtPoint p) { return KiVCellNoise3(p).y; });
}
void BM_CellularTwoNearest(benchmark::State& s) {
  Run(s, [](KtPoint p) {
    // Both arrays must hold as many entries as the count passed to KiCellular, here 2.
    float F[2];
    uint32_t id[2];
    KiCellular(p, 2, 1, 2.0f, 1.0f, F, nullptr, id);
    return F[0] + F[1];
  });
}

BENCHMARK(BM_Perlin2);
BENCHMARK(BM_Perlin3);
BENCHMARK(BM_Perlin4);
BENCHMARK(BM_PeriodicPerlin3);
BENCHMARK(BM_Noise3FourOctaves);
BENCHMARK(BM_Noise3Distorted);
BENCHMARK(BM_CellNoise3);
BENCHMARK(BM_VCellNoise3);
BENCHMARK(BM_CellularTwoNearest);

}  // namespace
}  // namespace kivrel
