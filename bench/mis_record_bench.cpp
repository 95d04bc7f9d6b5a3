// The glossy lobes bare and through their MIS records, over 1024 sample pairs for one view.
// Within one run, a record's value-and-density pair should cost about one bare evaluation, and
// a record's sample followed by that pair about one bare sample.
#include <benchmark/benchmark.h>

#include <vector>

#include "bsdf/ashikhmin_shirley.h"
#include "bsdf/mis_record.h"
#include "bsdf/phong.h"
#include "bsdf/ward.h"
#include "bsdf_view.h"

namespace kivrel {
namespace {

using namespace bench;

// Directions spread over the upper hemisphere, as light samples arrive.
std::vector<KtVector> Directions() {
  // Sized up front, so the loop below assigns by index and element i always comes from the pair
  // U(i), V(i).
  std::vector<KtVector> dirs(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Taking z itself uniform spreads the directions evenly over solid angle, since equal steps in
    // height cut equal areas from a sphere. r then makes the vector unit length: z = 0.6 gives r =
    // 0.8, and 0.36 + 0.64 = 1.
    const float z = U(i), r = std::sqrt(1 - z * z), phi = 6.2831853f * V(i);
    dirs[i] = {r * std::cos(phi), r * std::sin(phi), z};
  }
  return dirs;
}

// `make` builds the lobe from a surface local to this call. The lobe and the directions are ready
// before the timed loop, so their construction is not measured.
template <class Make>
void BareEval(benchmark::State& state, Make make) {
  KtShaderGlobals sg = Surface();
  auto b = make(&sg);
  const std::vector<KtVector> dirs = Directions();
  float pdf = 0, sum = 0;
  for (auto _ : state) {
    for (const KtVector& wi : dirs) sum += b.eval(&kView, &wi, &pdf).r + pdf;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class Make>
void RecordPair(benchmark::State& state, Make make) {
  KtShaderGlobals sg = Surface();
  using B = decltype(make(&sg));
  // Built once outside the timed loop, so the figure covers only the calls on a finished record,
  // as BareEval covers only those on a finished lobe.
  BrdfMisData<B> record{make(&sg), kView};
  const std::vector<KtVector> dirs = Directions();
  float sum = 0;
  for (auto _ : state) {
    for (const KtVector& wi : dirs) sum += BrdfMisValue<B>(&record, &wi).r + BrdfMisDensity<B>(&record, &wi);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class Make>
void BareSample(benchmark::State& state, Make make) {
  KtShaderGlobals sg = Surface();
  auto b = make(&sg);
  RayDifferential wi = {};
  KtRGB weight;
  // pdf starts without a value, so it may be read only after sample() has returned true.
  float pdf, sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i)
      if (b.sample(&sg, &kView, &wi, &weight, &pdf, U(i), V(i))) sum += weight.r + pdf;
    benchmark::DoNotOptimize(sum);
  }
  // Counts attempts: a draw that sample() rejects is still an item, here and in RecordSample.
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class Make>
void RecordSample(benchmark::State& state, Make make) {
  KtShaderGlobals sg = Surface();
  using B = decltype(make(&sg));
  BrdfMisData<B> record{make(&sg), kView};
  float sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) {
      const KtVector wi = BrdfMisSample<B>(&record, U(i), V(i));
      // An all-zero direction marks a draw that gave no sample. Skipping the pair then matches
      // BareSample, which adds nothing for a rejected draw.
      if (wi == KtVector{0, 0, 0}) continue;
      sum += BrdfMisValue<B>(&record, &wi).r + BrdfMisDensity<B>(&record, &wi);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

auto Phong = [](const KtShaderGlobals* sg) { return PhongBsdf(sg, 20); };
auto WardDuer = [](const KtShaderGlobals* sg) {
  return WardBsdf(sg, 1, nullptr, nullptr, nullptr, 0.2f, 0.4f);
};
auto AshikhminShirley = [](const KtShaderGlobals* sg) {
  return AshikhminShirleyBsdf(sg, nullptr, nullptr, nullptr, 10, 50);
};

// Compare within one lobe: BareEval/phong with RecordPair/phong, and BareSample/phong with
// RecordSample/phong.
BENCHMARK_CAPTURE(BareEval, phong, Phong);
BENCHMARK_CAPTURE(RecordPair, phong, Phong);
BENCHMARK_CAPTURE(BareSample, phong, Phong);
BENCHMARK_CAPTURE(RecordSample, phong, Phong);
BENCHMARK_CAPTURE(BareEval, ward_duer, WardDuer);
BENCHMARK_CAPTURE(RecordPair, ward_duer, WardDuer);
BENCHMARK_CAPTURE(BareSample, ward_duer, WardDuer);
BENCHMARK_CAPTURE(RecordSample, ward_duer, WardDuer);
BENCHMARK_CAPTURE(BareEval, ashikhmin_shirley, AshikhminShirley);
BENCHMARK_CAPTURE(RecordPair, ashikhmin_shirley, AshikhminShirley);
BENCHMARK_CAPTURE(BareSample, ashikhmin_shirley, AshikhminShirley);
BENCHMARK_CAPTURE(RecordSample, ashikhmin_shirley, AshikhminShirley);

}  // namespace
}  // namespace kivrel
