// Element access and interpolation sit on the per-sample paths of later subsystems. Compare
// each against a plain read of the same data: the typed accessor costs one call and three
// predictable checks, a packed index one virtual call, a load, a shift and a mask.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ki/array.h"
#include "scene/packed_idx_array.h"

namespace {

constexpr uint32_t kCount = 4096;

static void BM_PlainFloatRead(benchmark::State& state) {
  std::vector<float> values(kCount, 1.0f);
  for (auto _ : state) {
    float sum = 0;
    for (uint32_t i = 0; i < kCount; ++i) sum += values[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainFloatRead);

static void BM_ArrayGetFlt(benchmark::State& state) {
  KtArray* array = KiArrayAllocate(kCount, 1, KI_TYPE_FLOAT);
  for (auto _ : state) {
    float sum = 0;
    for (uint32_t i = 0; i < kCount; ++i) sum += KiArrayGetFltFunc(array, i, "?", 0);
    benchmark::DoNotOptimize(sum);
  }
  KiArrayDestroy(array);
}
BENCHMARK(BM_ArrayGetFlt);

static void BM_ArrayInterpolatePnt(benchmark::State& state) {
  KtArray* array = KiArrayAllocate(kCount, 4, KI_TYPE_POINT);
  for (auto _ : state) {
    float sum = 0;
    for (uint32_t i = 0; i < kCount; ++i) sum += KiArrayInterpolatePnt(array, float(i) / kCount, i).y;
    benchmark::DoNotOptimize(sum);
  }
  KiArrayDestroy(array);
}
BENCHMARK(BM_ArrayInterpolatePnt);

static void BM_PlainIndexRead(benchmark::State& state) {
  std::vector<uint32_t> values(kCount, 7);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kCount; ++i) sum += values[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainIndexRead);

static void BM_PackedIndexGet(benchmark::State& state) {
  std::unique_ptr<kivrel::PackedIdxArray> packed(
      kivrel::CreatePackedIdxArray(kCount, uint32_t(state.range(0)), false));
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kCount; ++i) sum += packed->get(i);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PackedIndexGet)->Arg(1000)->Arg(100000)->Arg(1 << 20);

}  // namespace
