// Colour helpers shared by node updates, texture access, the scene writer and the output
// drivers: the gamma power and the hashed dither of quantisation.
#pragma once

#include <cstdint>

#include "ki/math.h"
#include "math/hash.h"

namespace kivrel {

// Raises the first three floats of a colour to the exponent in place. At exponents of 1/3 or
// less the standard power is used; above it an approximation, which keeps components below
// 1e-6 (zero, negatives and NaN) as they are.
void ColorPow(float* rgb, float exponent);

// The dither offset of pixel (x, y) and channel in [0, 1): one lookup3 mix of the three. The
// scale is just below 2^-32 so that the largest hash still rounds below 1 in single precision.
inline float DitherOffset(int x, int y, int channel) {
  constexpr uint32_t kSeed = 0xDEADBF08u;
  uint32_t a = uint32_t(x) + kSeed, b = uint32_t(y) + kSeed, c = uint32_t(channel) + kSeed;
  Lookup3Mix(a, b, c);
  return float(double(c) * 2.3283063671497593e-10);
}

// value*max plus 0.5 (or the dither offset), truncated into [0, max]; NaN gives 0 and
// infinities clamp to the ends of the range.
template <class T, int kMax>
inline T Quantize(int x, int y, int channel, float value, bool dither) {
  float q = value * float(kMax) + (dither ? DitherOffset(x, y, channel) : 0.5f);
  if (!(q > 0.0f)) return 0;
  if (q > float(kMax)) return T(kMax);
  return T(q);
}

}  // namespace kivrel
