// Gamma, the colour ramp, the tests for non-finite values and quantisation.
#include "math/color.h"

#include <bit>
#include <cfloat>
#include <cmath>

#include "math/fast_math.h"
#include "math/scalar.h"
#include "math/vector.h"

namespace kivrel {

namespace {

// 2^p for p in [-126, 128), from the fractional part z of p; 0 below that range and the
// largest float above it, where the exponent bits would overflow.
float FastPow2(float p) {
  if (IsNan(p)) return p;
  if (p < -126.0f) return 0.0f;
  if (p >= 128.0f) return FLT_MAX;
  float z = p - std::trunc(p) + (std::signbit(p) ? 1.0f : 0.0f);
  float scaled = 8388608.0f * (((p + 121.274055f) + 27.728024f / (4.8425255f - z)) - 1.4901291f * z);
  return std::bit_cast<float>(uint32_t(scaled));
}

float FastPow(float c, float e) { return FastPow2(e * fast_log2f(c)); }

bool AllExponentBits(float x) { return (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0x7F800000u; }

}  // namespace

void ColorPow(float* rgb, float exponent) {
  if (!(exponent > 0.33333334f)) {
    for (int i = 0; i < 3; ++i) rgb[i] = std::pow(rgb[i], exponent);
    return;
  }
  for (int i = 0; i < 3; ++i)
    if (rgb[i] >= 1e-6f) rgb[i] = FastPow(rgb[i], exponent);
}

}  // namespace kivrel

extern "C" {

void KiColorGamma(KtRGB* color, float gamma) {
  if (gamma != 1.0f) kivrel::ColorPow(&color->r, 1.0f / gamma);
}

void KiRGBAGamma(KtRGBA* color, float gamma) {
  if (gamma != 1.0f) kivrel::ColorPow(&color->r, 1.0f / gamma);
}

KtRGB KiColorHeatMap(const KtRGB* colors, const float* positions, KtUInt32 count, float value) {
  if (count == 0) return {1.0f, 0.0f, 1.0f};
  // Written so that a NaN value takes the first colour instead of searching past the end.
  if (count == 1 || !(value > positions[0])) return colors[0];
  if (value >= positions[count - 1]) return colors[count - 1];
  KtUInt32 i = 1;
  while (i < count - 1 && !(positions[i] > value)) ++i;
  KtUInt32 j = i - 1;
  float f = (value - positions[j]) / (positions[i] - positions[j]);
  return colors[j] * (1.0f - f) + colors[i] * f;
}

bool KiRGBCorrupted(const KtRGB* c) {
  return kivrel::AllExponentBits(c->r) || kivrel::AllExponentBits(c->g) || kivrel::AllExponentBits(c->b);
}

bool KiRGBACorrupted(const KtRGBA* c) {
  using kivrel::AllExponentBits;
  return AllExponentBits(c->r) || AllExponentBits(c->g) || AllExponentBits(c->b) || AllExponentBits(c->a);
}

bool KiV3Exists(const KtVector* v) { return KiIsFinite(v->x) && KiIsFinite(v->y) && KiIsFinite(v->z); }

bool KiIsFinite(float x) { return !(std::fabs(x) >= INFINITY) && x == x; }

KtByte KiQuantize8bit(int x, int y, int channel, float value, bool dither) {
  return kivrel::Quantize<KtByte, 255>(x, y, channel, value, dither);
}

uint16_t KiQuantize16bit(int x, int y, int channel, float value, bool dither) {
  return kivrel::Quantize<uint16_t, 65535>(x, y, channel, value, dither);
}

}  // extern "C"
