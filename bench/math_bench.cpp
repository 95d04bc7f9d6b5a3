// The four-wide sine, cosine and exponentials against the math library's scalar functions,
// over the same 4096 arguments; compare the items per second within one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "math/fast_math.h"

namespace kivrel {
namespace {

// Must stay a multiple of 4: Wide loads and stores four floats at each step, so a remainder would
// run past the end of both vectors.
constexpr int kCount = 4096;

// Every call refills and returns the same static vector, so a second call overwrites the range an
// earlier caller still refers to. hi itself is left out: for -10 to 10 the last argument is -10 +
// 20 * 4095 / 4096, about 9.995.
const std::vector<float>& Arguments(float lo, float hi) {
  static std::vector<float> args(kCount);
  for (int i = 0; i < kCount; ++i) args[i] = lo + (hi - lo) * float(i) / kCount;
  return args;
}

// F is a template argument, so the call target is fixed at compile time and can be inlined into
// the loop.
template <float (*F)(float)>
void Scalar(benchmark::State& state, float lo, float hi) {
  const std::vector<float>& x = Arguments(lo, hi);
  std::vector<float> out(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) out[i] = F(x[i]);
    // Nothing reads out, so the pointer is made to escape and the clobber then makes the stores
    // count as seen; without the pair the loop could be dropped.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <FloatSIMD (*F)(const FloatSIMD&)>
void Wide(benchmark::State& state, float lo, float hi) {
  const std::vector<float>& x = Arguments(lo, hi);
  std::vector<float> out(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; i += 4) F(FloatSIMD::load(&x[i])).store(&out[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts floats rather than four-wide calls, 4096 items for 1024 calls, which keeps the rate
  // comparable with Scalar's.
  state.SetItemsProcessed(state.iterations() * kCount);
}

// These wrappers pick one overload each and give it the exact signature the template parameter
// takes.
float LibSin(float x) { return std::sin(x); }
float LibCos(float x) { return std::cos(x); }
float LibExp(float x) { return std::exp(x); }
float FastExp(float x) { return fast_expf(x); }
FloatSIMD WideSin(const FloatSIMD& x) { return sin(x); }
FloatSIMD WideCos(const FloatSIMD& x) { return cos(x); }
FloatSIMD WideFastSin(const FloatSIMD& x) { return fast_sinf(x); }
FloatSIMD WideFastExp(const FloatSIMD& x) { return fast_expf(x); }

void LibmSinf(benchmark::State& s) { Scalar<LibSin>(s, -10, 10); }
void WideSine(benchmark::State& s) { Wide<WideSin>(s, -10, 10); }
void WideFastSine(benchmark::State& s) { Wide<WideFastSin>(s, -10, 10); }
void LibmCosf(benchmark::State& s) { Scalar<LibCos>(s, -10, 10); }
void WideCosine(benchmark::State& s) { Wide<WideCos>(s, -10, 10); }
// At these ends exp is about 5e-32 and 2e31, so the results stay normal floats, with no overflow
// or denormals.
void LibmExpf(benchmark::State& s) { Scalar<LibExp>(s, -72, 72); }
void ScalarFastExp(benchmark::State& s) { Scalar<FastExp>(s, -72, 72); }
void WideFastExpf(benchmark::State& s) { Wide<WideFastExp>(s, -72, 72); }

BENCHMARK(LibmSinf);
BENCHMARK(WideSine);
BENCHMARK(WideFastSine);
BENCHMARK(LibmCosf);
BENCHMARK(WideCosine);
BENCHMARK(LibmExpf);
BENCHMARK(ScalarFastExp);
BENCHMARK(WideFastExpf);

}  // namespace
}  // namespace kivrel
