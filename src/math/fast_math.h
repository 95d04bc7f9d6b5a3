// The library's fast single-precision approximations: exponential, sine, cosine, arc tangents,
// arc sine and cosine, the error function and its inverse, floor and ceiling; and an accurate
// four-wide sine and cosine.
//
// The self-tests pin several results bit for bit, and the scalar and four-wide exponentials
// must agree exactly, so every step below is one rounded operation in the order written
// (the build never contracts a multiply and an add), and every constant is given by its bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "math/simd.h"

namespace kivrel {

namespace fast_detail {

constexpr float Bits(uint32_t b) { return std::bit_cast<float>(b); }
inline uint32_t BitsOf(float f) { return std::bit_cast<uint32_t>(f); }

inline constexpr float kExpLow = Bits(0xC2900000);   // -72
inline constexpr float kExpHigh = Bits(0x42900000);  // 72
inline constexpr float kLog2e = Bits(0x3FB8AA3B);
inline constexpr float kExpHighLog2 = Bits(0x42CFBF82);  // 72 * log2(e)
inline constexpr float kExp5 = Bits(0x3AB2CDE5), kExp4 = Bits(0x3C22B23F), kExp3 = Bits(0x3D634811),
                       kExp2 = Bits(0x3E75D4DC), kExp1 = Bits(0x3F317218);

inline constexpr float kOneOverPi = Bits(0x3EA2F983);
inline constexpr float kHalfPi = Bits(0x3FC90FDB), kNegHalfPi = Bits(0xBFC90FDB);
inline constexpr float kPi = Bits(0x40490FDB), kNegPi = Bits(0xC0490FDB);
inline constexpr float kRound = Bits(0x4BC00000), kNegRound = Bits(0xCBC00000);  // 1.5 * 2^24
inline constexpr float kSinA = Bits(0x40656286), kSinB = Bits(0x4046A75E);

inline constexpr float kAtan9 = Bits(0x3CAAAE5F), kAtan7 = Bits(0xBDAE5A36), kAtan5 = Bits(0x3E3876E2),
                       kAtan3 = Bits(0xBEA91D04), kAtan1 = Bits(0x3F7FF738);
inline constexpr float kAcos3 = Bits(0xBCAB2664), kAcos2 = Bits(0x3D9D7C70), kAcos1 = Bits(0xBE59FBEC),
                       kAcos0 = Bits(0x3FC90E9C);
inline constexpr float kErfP = Bits(0x3EF0E172), kErf3 = Bits(0x3F3F7377), kErf2 = Bits(0xBDC45CA1),
                       kErf1 = Bits(0x3EB2303A);

inline float abs(float x) { return std::fabs(x); }

// 2^f for f in (-1, 1).
template <class F>
inline F Exp2Poly(F f) {
  return ((((kExp5 * f + kExp4) * f + kExp3) * f + kExp2) * f + kExp1) * f + 1.0f;
}

// The parabola of the fast sine on y = x / pi; r is y rounded to the nearest even integer, so
// z = y - r lies in [-1, 1] and w approximates sin(pi z) / 4.
template <class F>
inline F FastSinOfTurns(F y) {
  F r = (y + kRound) + kNegRound;
  F z = y - r;
  F w = z - abs(z) * z;
  return (abs(w) * kSinA + kSinB) * w;
}

// The odd polynomial for atan on [-1, 1].
inline float AtanPoly(float z) {
  float t = z * z;
  return z * ((((kAtan9 * t + kAtan7) * t + kAtan5) * t + kAtan3) * t + kAtan1);
}

// The cubic of the arc cosine on [0, 1], to be scaled by sqrt(1 - a).
template <class F>
inline F AcosCubic(F a) {
  return ((kAcos3 * a + kAcos2) * a + kAcos1) * a + kAcos0;
}

}  // namespace fast_detail

// e^x with x clamped to [-72, 72]; NaN gives NaN.
inline float fast_expf(float x) {
  using namespace fast_detail;
  float v = x < kExpLow ? kExpLow : x;
  float y = kExpHigh < v ? kExpHighLog2 : v * kLog2e;
  int32_t i = TruncateToInt32(y);
  float f = y - float(i);
  // The integer part goes straight into the exponent bits of 2^f.
  return std::bit_cast<float>(BitsOf(Exp2Poly(f)) + (uint32_t(i) << 23));
}

// The same lane by lane; a NaN lane is clamped to -72 by the maximum.
inline FloatSIMD fast_expf(const FloatSIMD& x) {
  using namespace fast_detail;
  FloatSIMD v = min(max(x, FloatSIMD(kExpLow)), FloatSIMD(kExpHigh));
  FloatSIMD y = v * kLog2e;
  IntSIMD i = IntSIMD::truncate(y);
  FloatSIMD f = y - i.toFloat();
  return (IntSIMD::bits(Exp2Poly(f)) + (i << 23)).asFloat();
}

// sin(pi x) for any x, from the parabola above on x less its nearest even integer; the
// cosine is fast_sinpif(x + 0.5).
inline float fast_sinpif(float x) { return fast_detail::FastSinOfTurns(x); }

// Absolute error below 0.00092 on [-10, 10].
inline float fast_sinf(float x) { return fast_detail::FastSinOfTurns(x * fast_detail::kOneOverPi); }
inline float fast_cosf(float x) {
  using namespace fast_detail;
  return FastSinOfTurns((x + kHalfPi) * kOneOverPi);
}
inline FloatSIMD fast_sinf(const FloatSIMD& x) {
  return fast_detail::FastSinOfTurns(x * fast_detail::kOneOverPi);
}
inline FloatSIMD fast_cosf(const FloatSIMD& x) {
  using namespace fast_detail;
  return FastSinOfTurns((x + kHalfPi) * kOneOverPi);
}

// Absolute error below 1.17e-5.
inline float fast_atanf(float x) {
  using namespace fast_detail;
  if (std::fabs(x) <= 1.0f) return AtanPoly(x);
  float r = AtanPoly(1.0f / x);
  return x < 0.0f ? kNegHalfPi - r : kHalfPi - r;
}

inline float fast_atan2f(float y, float x) {
  using namespace fast_detail;
  if (x == 0.0f) return y > 0.0f ? kHalfPi : (y == 0.0f ? 0.0f : kNegHalfPi);
  if (std::fabs(x) >= std::fabs(y)) {
    float r = AtanPoly(y / x);
    if (!(x < 0.0f)) return r;
    return y >= 0.0f ? r + kPi : r + kNegPi;
  }
  float r = AtanPoly(x / y);
  return !(y < 0.0f) ? kHalfPi - r : kNegHalfPi - r;
}

// 0 for x >= 1 and pi for x <= -1. The scalar forms take the exact square root, which is the
// same on every processor where the reciprocal-root estimate is not.
inline float fast_acosf(float x) {
  using namespace fast_detail;
  float a = std::fabs(x);
  float r = a >= 1.0f ? 0.0f : AcosCubic(a) * std::sqrt(1.0f - a);
  return x < 0.0f ? kPi - r : r;
}
inline FloatSIMD fast_acosf(const FloatSIMD& x) {
  using namespace fast_detail;
  FloatSIMD a = abs(x);
  FloatSIMD r = AcosCubic(a) * sqrt(FloatSIMD(1.0f) - a);
  r = select(FloatSIMD(0.0f), r, FloatSIMD(1.0f) <= a);
  return select(FloatSIMD(kPi) - r, r, x < FloatSIMD(0.0f));
}

// +-pi/2 for |x| >= 1.
inline float fast_asinf(float x) {
  using namespace fast_detail;
  float a = std::fabs(x);
  float r = a >= 1.0f ? kHalfPi : kHalfPi - AcosCubic(a) * std::sqrt(1.0f - a);
  return x < 0.0f ? -r : r;
}
inline FloatSIMD fast_asinf(const FloatSIMD& x) {
  using namespace fast_detail;
  FloatSIMD a = abs(x);
  FloatSIMD r = FloatSIMD(kHalfPi) - AcosCubic(a) * sqrt(FloatSIMD(1.0f) - a);
  r = select(FloatSIMD(kHalfPi), r, FloatSIMD(1.0f) <= a);
  return select(FloatSIMD(0.0f) - r, r, x < FloatSIMD(0.0f));
}

// An approximation of log2(x) for positive normal x, from its exponent and mantissa bits.
inline float fast_log2f(float x) {
  uint32_t b = fast_detail::BitsOf(x);
  float m = std::bit_cast<float>((b & 0x007FFFFFu) | 0x3F000000u);
  float g = float(b) * fast_detail::Bits(0x34000000);
  using fast_detail::Bits;
  return ((Bits(0xBFDCF53D) / (m + Bits(0x3EB41E2F)) + m * Bits(0xBFBFE563)) + Bits(0xC2F87298)) + g;
}

// erf(x), always within [-1, 1]; absolute error below 1e-4.
inline float fast_erff(float x) {
  using namespace fast_detail;
  float a = std::fabs(x);
  float t = 1.0f / (a * kErfP + 1.0f);
  float p = ((kErf3 * t + kErf2) * t + kErf1) * t;
  float r = 1.0f - fast_expf(-(a * a)) * p;
  return std::bit_cast<float>((BitsOf(r) & 0x7FFFFFFFu) | (BitsOf(x) & 0x80000000u));
}

// The inverse of erf on (-1, 1), finite at +-1 where the argument is clamped.
float fast_ierff(float x);

// Exact also beyond the range of 32-bit integers.
inline float fast_floor(float x) { return std::floor(x); }
inline float fast_ceil(float x) { return std::ceil(x); }

namespace fast_detail {

// The octant reduction and both polynomials of the four-wide sine and cosine. The angle is
// reduced by pi/4 in three parts so that the remainder keeps its low bits.
inline constexpr float kFourOverPi = Bits(0x3FA2F983);
inline constexpr float kQuarterPi1 = Bits(0xBF490000), kQuarterPi2 = Bits(0xB97DA000),
                       kQuarterPi3 = Bits(0xB3222169);  // -pi/4 in three parts
inline constexpr float kCos2 = Bits(0x37CCF5CE), kCos1 = Bits(0xBAB6061A), kCos0 = Bits(0x3D2AAAA5);
inline constexpr float kSin2 = Bits(0xB94CA1F9), kSin1 = Bits(0x3C08839E), kSin0 = Bits(0xBE2AAAA3);

struct Octant {
  IntSIMD je;    // even octant index
  FloatSIMD ys;  // sine polynomial of the remainder
  FloatSIMD yc;  // cosine polynomial of the remainder
};

inline Octant Reduce(const FloatSIMD& x) {
  FloatSIMD ax = abs(x);
  IntSIMD j = IntSIMD::truncate(ax * kFourOverPi);
  IntSIMD je = (j + 1) & ~IntSIMD(1);
  FloatSIMD yf = je.toFloat();
  FloatSIMD xr = ((yf * kQuarterPi1 + ax) + yf * kQuarterPi2) + yf * kQuarterPi3;
  FloatSIMD z = xr * xr;
  FloatSIMD yc = ((((kCos2 * z + kCos1) * z + kCos0) * z) * z - z * 0.5f) + 1.0f;
  FloatSIMD ys = (((kSin2 * z + kSin1) * z + kSin0) * z) * xr + xr;
  return {je, ys, yc};
}

// ys where bit 1 of the octant is clear, else yc, with the given sign bits flipped.
inline FloatSIMD Pick(const Octant& o, IntSIMD octant, IntSIMD sign) {
  MaskSIMD use_sine = (octant & 2) == IntSIMD(0);
  return (IntSIMD::bits(select(o.ys, o.yc, use_sine)) ^ sign).asFloat();
}

inline FloatSIMD SineOf(const FloatSIMD& x, const Octant& o) {
  IntSIMD sign = ((o.je & 4) << 29) ^ (IntSIMD::bits(x) & IntSIMD(INT32_MIN));
  return Pick(o, o.je, sign);
}

inline FloatSIMD CosineOf(const Octant& o) {
  IntSIMD j2 = o.je - 2;
  return Pick(o, j2, (~j2 & 4) << 29);
}

}  // namespace fast_detail

// Accurate four-wide sine and cosine, within 15 units in the last place on [-10, 10].
inline FloatSIMD sin(const FloatSIMD& x) { return fast_detail::SineOf(x, fast_detail::Reduce(x)); }
inline FloatSIMD cos(const FloatSIMD& x) { return fast_detail::CosineOf(fast_detail::Reduce(x)); }
// Both from one reduction.
inline void sincos(const FloatSIMD& x, FloatSIMD& s, FloatSIMD& c) {
  fast_detail::Octant o = fast_detail::Reduce(x);
  s = fast_detail::SineOf(x, o);
  c = fast_detail::CosineOf(o);
}

// The reference arc cosine: pi for x <= -1 and NaN, 0 for x >= 1.
inline float clamped_acosf(float x) {
  if (!(x > -1.0f)) return fast_detail::kPi;
  if (!(x < 1.0f)) return 0.0f;
  return std::acos(x);
}

}  // namespace kivrel
