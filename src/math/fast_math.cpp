// The out-of-line fast functions: the inverse error function and the exported scalar
// exponential.
#include "math/fast_math.h"

#include "ki/math.h"

namespace kivrel {

namespace {

using fast_detail::Bits;

// Horner's rule over the coefficients, highest first.
template <size_t N>
float Horner(float w, const uint32_t (&coefficients)[N]) {
  float p = Bits(coefficients[0]);
  for (size_t k = 1; k < N; ++k) p = p * w + Bits(coefficients[k]);
  return p;
}

constexpr uint32_t kIerfCentral[] = {0x32F16588, 0x34B84B36, 0xB66C7357, 0xB6935AC1, 0x396532DB,
                                     0xBAA45408, 0xBB88E4EF, 0x3E7C8F63, 0x3FC02E2F};
constexpr uint32_t kIerfTail[] = {0xB951F09B, 0x38D3B56B, 0x3AB0DC72, 0xBB70BDE7, 0x3BBC127B,
                                  0xBBF9C5D7, 0x3C1AA57E, 0x3F8036DB, 0x40354F7E};

}  // namespace

float fast_ierff(float x) {
  using namespace fast_detail;
  float a = std::fabs(x);
  if (a > Bits(0x3F7FFFFF)) a = Bits(0x3F7FFFFF);  // keeps the logarithm finite at +-1; NaN passes
  float w = fast_log2f((a + 1.0f) * (1.0f - a)) * Bits(0xBF317218);
  float p = w < 5.0f ? Horner(w - 2.5f, kIerfCentral) : Horner(std::sqrt(w) - 3.0f, kIerfTail);
  return p * x;
}

}  // namespace kivrel

extern "C" float fast_exp(float x) { return kivrel::fast_expf(x); }
