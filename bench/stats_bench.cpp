// Counting into the calling thread's statistics block must cost next to nothing: compare a
// counter found through GetThreadStats with a counter in a block the caller already holds,
// and an accounted category with the interning it needs anyway.
#include <benchmark/benchmark.h>

#include "core/stats.h"
#include "core/strings.h"
#include "ki/memory.h"

using namespace kivrel;

static void BM_CountThroughGetThreadStats(benchmark::State& state) {
  for (auto _ : state) {
    GetThreadStats()->bvh_visits += 1;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountThroughGetThreadStats);

static void BM_CountInAHeldBlock(benchmark::State& state) {
  ThreadStats* stats = GetThreadStats();
  for (auto _ : state) {
    stats->bvh_visits += 1;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountInAHeldBlock);

static void BM_AddMemUsageSharedBlock(benchmark::State& state) {
  KiAddMemUsage(0, "bench category");
  for (auto _ : state) KiAddMemUsage(1, "bench category");
}
BENCHMARK(BM_AddMemUsageSharedBlock)->ThreadRange(1, 8);

static void BM_InternAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(InternString("bench category"));
}
BENCHMARK(BM_InternAlone)->ThreadRange(1, 8);
