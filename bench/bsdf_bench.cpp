// Evaluation and sampling of the reflectance lobes over 1024 sample pairs for one view, as a
// shading point does; compare the items per second with the Lambertian lobe of the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "bsdf/diffuse.h"
#include "bsdf/microfacet.h"
#include "bsdf_view.h"

namespace kivrel {
namespace {

using namespace bench;

// The lobe is made once, before the timed loop, so only sampling is measured. A sample that the
// lobe rejects adds nothing to the sum but still counts as an item.
template <class Make>
void Sample(benchmark::State& state, Make make) {
  KtShaderGlobals sg = Surface();
  auto b = make(&sg);
  RayDifferential wi = {};
  KtRGB weight;
  float pdf, sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) {
      // The u values are the centres of 1024 equal steps. As 613 is odd, it shares no factor with
      // 1024, so v takes each multiple of 1/1024 once in shuffled order: i = 1 gives 613/1024 and
      // i = 2 gives 202/1024.
      const float u = (i + 0.5f) / kCount, v = float((i * 613) % kCount) / kCount;
      if (b.sample(&sg, &kView, &wi, &weight, &pdf, u, v)) sum += weight.r;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class Make>
void Eval(benchmark::State& state, Make make) {
  KtShaderGlobals sg = Surface();
  auto b = make(&sg);
  std::vector<KtVector> dirs(kCount);
  for (int i = 0; i < kCount; ++i) {
    RayDifferential wi = {};
    // The directions come from the Lambertian lobe whatever lobe is evaluated, so every lobe gets
    // the same ones, and drawing them is not timed. Only the direction is wanted, hence the null
    // weight and pdf.
    OrenNayarBsdf(kN, kN, 0, FrameKind::kShirley)
        .sample(nullptr, &kView, &wi, nullptr, nullptr, (i + 0.5f) / kCount,
                float((i * 613) % kCount) / kCount);
    dirs[i] = wi.dir;
  }
  float pdf, sum = 0;
  for (auto _ : state) {
    for (const KtVector& wi : dirs) sum += b.eval(&kView, &wi, &pdf).r;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

auto Lambert = [](KtShaderGlobals* sg) { return OrenNayarBsdf(kN, kN, 0, FrameKind::kShirley); };
auto OrenNayar = [](KtShaderGlobals* sg) { return OrenNayarBsdf(kN, kN, 0.5f, FrameKind::kShirley); };
// Beckmann and Ggx differ only in the second argument, 0 or 1.
auto Beckmann = [](KtShaderGlobals* sg) {
  return MicrofacetBsdf(sg, 0, nullptr, nullptr, nullptr, 0.3f, 0.3f);
};
auto Ggx = [](KtShaderGlobals* sg) { return MicrofacetBsdf(sg, 1, nullptr, nullptr, nullptr, 0.3f, 0.3f); };

BENCHMARK_CAPTURE(Sample, lambert, Lambert);
BENCHMARK_CAPTURE(Sample, oren_nayar, OrenNayar);
BENCHMARK_CAPTURE(Sample, beckmann, Beckmann);
BENCHMARK_CAPTURE(Sample, ggx, Ggx);
BENCHMARK_CAPTURE(Eval, lambert, Lambert);
BENCHMARK_CAPTURE(Eval, oren_nayar, OrenNayar);
BENCHMARK_CAPTURE(Eval, beckmann, Beckmann);
BENCHMARK_CAPTURE(Eval, ggx, Ggx);

}  // namespace
}  // namespace kivrel
