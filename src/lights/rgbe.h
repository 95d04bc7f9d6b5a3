// Colours cached in four bytes: three mantissas that share one exponent, as the importance
// maps and the mesh light keep the colours of their cells.
#pragma once

#include <cmath>
#include <cstdint>

#include "ki/types.h"

namespace kivrel {

struct Rgbe {
  uint8_t r, g, b, e;
};
static_assert(sizeof(Rgbe) == 4);

// The exponent byte is floor(log2 m) + 129 for the largest component m. Negative components
// are cached as 0, since a wrapped byte would make the colour bright; colours whose largest
// component lies below 2^-119 or at 2^127 and above are black.
inline Rgbe EncodeRgbe(KtRGB c) {
  const float r = c.r > 0 ? c.r : 0, g = c.g > 0 ? c.g : 0, b = c.b > 0 ? c.b : 0;
  float m = r > g ? r : g;
  m = m > b ? m : b;
  int e = 0;
  std::frexp(m, &e);  // m = f 2^e, f in [0.5, 1): floor(log2 m) = e - 1
  if (!(m > 0) || e + 128 < 10 || e > 127) return {0, 0, 0, 0};
  const int shift = 8 - e;
  return {uint8_t(std::ldexp(r, shift)), uint8_t(std::ldexp(g, shift)), uint8_t(std::ldexp(b, shift)),
          uint8_t(e + 128)};
}

inline KtRGB DecodeRgbe(Rgbe c) {
  if (c.e == 0) return {0, 0, 0};
  const float s = std::ldexp(1.0f, int(c.e) - 136);
  return {float(c.r) * s, float(c.g) * s, float(c.b) * s};
}

}  // namespace kivrel
