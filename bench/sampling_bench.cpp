// Pattern building against the cached lookups that every sampler loop makes: a loop start
// should cost a hash and a table probe, orders of magnitude below a build. Best-candidate sets
// of 4,000 and 64,000 points: the time per point should grow with the logarithm of the count,
// not with the count (compare the two items-per-second figures).
#include <benchmark/benchmark.h>

#include <vector>

#include "sampling/patterns.h"
#include "sampling/sampling_manager.h"

namespace kivrel {
namespace {

void BuildPattern16(benchmark::State& state) {
  const int code = int(state.range(0));
  uint32_t seed = 0;
  for (auto _ : state) {
    PointArray p = BuildSamplePattern2D(++seed, 16, code, 1);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BuildPattern16)->Arg(13)->Arg(3);

void BestCandidate(benchmark::State& state) {
  std::vector<KtPoint2> points(size_t(state.range(0)));
  uint32_t seed = 0;
  for (auto _ : state) {
    PoissonBestCandidate2D(++seed, points, 1);
    benchmark::DoNotOptimize(points.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BestCandidate)->Arg(4000)->Arg(64000)->Unit(benchmark::kMillisecond);

// A 16 x 16 sampler at AA 4: (4 x 16)^2 points dealt out to 16 AA samples by Latin squares.
void BuildGroupedPattern16(benchmark::State& state) {
  uint32_t seed = 0;
  for (auto _ : state) {
    SamplingManager manager({.aa_seed = 1, .aa_count = 4, .pattern_code = 13});
    benchmark::DoNotOptimize(manager.getSampler2D(16, ++seed, 13, 0));
  }
}
BENCHMARK(BuildGroupedPattern16);

// The same key again: the last-key memo.
void CachedLookupSameKey(benchmark::State& state) {
  SamplingManager manager({.aa_count = 4});
  manager.getSampler2D(16, 3, 13, 0);
  for (auto _ : state) benchmark::DoNotOptimize(manager.getSampler2D(16, 3, 13, 0));
}
BENCHMARK(CachedLookupSameKey);

// Loops of eight seeds in turn, as a shader with several lobes makes them: a table probe each.
void CachedLookupAlternating(benchmark::State& state) {
  SamplingManager manager({.aa_count = 4});
  for (uint32_t s = 0; s < 8; ++s) manager.getSampler2D(16, s, 13, 0);
  uint32_t s = 0;
  for (auto _ : state) benchmark::DoNotOptimize(manager.getSampler2D(16, s++ & 7, 13, 0));
}
BENCHMARK(CachedLookupAlternating);

}  // namespace
}  // namespace kivrel
