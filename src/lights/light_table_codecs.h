// The colour cells and the cumulative tables of the lights that sample tables: a shared-exponent
// colour in four bytes, and the choice of an entry of a running table with the fraction of the
// number left over.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ki/types.h"

namespace kivrel {

// R, G and B mantissa bytes, then the exponent byte, in memory order. Channels below 0 count as
// 0; a colour whose exponent byte would be 9 or less is stored as zero.
inline uint32_t EncodeRGBE(const KtRGB& c) {
  const float r = std::fmax(c.r, 0.0f), g = std::fmax(c.g, 0.0f), b = std::fmax(c.b, 0.0f);
  const float m = std::max({r, g, b});
  int e;
  const float f = std::frexp(m, &e);
  if (!(m > 0) || e + 128 <= 9) return 0;
  const float s = f * 256.0f / m;
  const auto byte = [s](float x) { return uint32_t(std::min(255.0f, x * s)); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | uint32_t(e + 128) << 24;
}

inline KtRGB DecodeRGBE(uint32_t cell) {
  const int e = int(cell >> 24);
  if (e == 0) return {0, 0, 0};
  const float f = std::ldexp(1.0f, e - (128 + 8));
  return {float(cell & 255u) * f, float((cell >> 8) & 255u) * f, float((cell >> 16) & 255u) * f};
}

// The first entry of the n running weights (normalised, non-decreasing) above u, and in
// *fraction where u fell within it, in [0, 1): a fresh number for the next dimension.
inline uint32_t SampleCdf(const double* cdf, uint32_t n, float u, double* fraction) {
  const double x = u;
  uint32_t i = uint32_t(std::upper_bound(cdf, cdf + n, x) - cdf);
  if (i >= n) i = n ? n - 1 : 0;
  const double below = i ? cdf[i - 1] : 0.0;
  const double pmf = cdf[i] - below;
  double f = pmf > 0 ? (x - below) / pmf : 0.0;
  f -= std::floor(f);
  *fraction = f;
  return i;
}

}  // namespace kivrel
