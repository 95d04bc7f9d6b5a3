// The unit cell of the integer lattice that holds a coordinate, shared by every noise.
#pragma once

#include <cmath>
#include <cstdint>

#include "math/simd.h"

namespace kivrel {

// A coordinate's cell and its place in it. The cell is a 32-bit word so that neighbours are
// reached by wrapping unsigned arithmetic; read as signed it is the integer cell.
struct LatticeCoord {
  uint32_t cell;
  float frac;
};

// The cell is trunc(q) - 1 below 0, so a negative integer lies in the cell below it with
// fraction 1 (the noise is continuous there, so its value is that of the cell above). Beyond
// 2^24 every float is integral: the fraction is 0 and the cell the truncated value, which
// the processor's conversion makes -2^31 out of range and for NaN, where a C++ conversion is
// undefined. NaN keeps a NaN fraction, so the noise of a NaN point is NaN.
inline LatticeCoord LatticeCell(float q) {
  constexpr float kIntegral = 16777216.0f;
  if (std::fabs(q) < kIntegral) {
    int32_t i = TruncateToInt32(q) - (q < 0.0f ? 1 : 0);
    return {uint32_t(i), q - float(i)};
  }
  return {uint32_t(TruncateToInt32(q)), q == q ? 0.0f : q};
}

// The quintic fade of gradient noise, f^3 (f (6f - 15) + 10).
inline float Fade(float f) { return ((6.0f * f - 15.0f) * f + 10.0f) * (f * f * f); }

}  // namespace kivrel
