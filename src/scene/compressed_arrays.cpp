// Quantised texture coordinates and octahedral normals.
#include "scene/compressed_arrays.h"

#include <cmath>
#include <cstring>

#include "ki/memory.h"

namespace kivrel {
namespace {

constexpr float kUVStep = 1.0f / 65535.0f;
constexpr float kNormalStep = 1.0f / 32767.0f;
// Components this close to zero are packed as +0, so that the fold gives them a sign of +.
constexpr float kNormalFlush = 1.52587890625e-05f;  // 2^-16

// ((c - lo) * 65535) / (hi - lo), truncated; its low 16 bits are the code.
uint16_t QuantiseUV(float c, float lo, float range) {
  if (range == 0.0f) return 0;
  const float q = ((c - lo) * 65535.0f) / range;
  // A coordinate that is not a number has no code; it reads back as lo.
  if (!(q > -2147483648.0f && q < 2147483648.0f)) return 0;
  return uint16_t(int32_t(q));
}

// A coordinate that is not a number never sets a bound, not even as the first one, so that
// one bad pair cannot take the range of every other pair with it.
void Widen(float c, float& lo, float& hi) {
  if (c < lo || std::isnan(lo)) lo = c;
  if (c > hi || std::isnan(hi)) hi = c;
}

int32_t QuantiseNormal(float c) {
  return c > 0.0f ? int32_t(c * 32767.0f + 0.5f) : int32_t(c * 32767.0f - 0.5f);
}

float Flush(float c) { return std::fabs(c) <= kNormalFlush ? 0.0f : c; }

}  // namespace

float DecodeUV(uint16_t code, float lo, float hi) { return float(code) * (hi - lo) * kUVStep + lo; }

KtPoint2 CompressedUVs::get(uint32_t i) const {
  return {DecodeUV(data[2 * i], min.x, max.x), DecodeUV(data[2 * i + 1], min.y, max.y)};
}

void CompressUVArray(CompressedUVs& out, uint32_t count, const float* uvs) {
  out = CompressedUVs{};
  if (count == 0) return;
  out.data = static_cast<uint16_t*>(KiMalloc_func(uint64_t(count) * 4, "?", 0, "?"));
  out.min = out.max = {uvs[0], uvs[1]};
  for (uint32_t i = 1; i < count; ++i) {
    Widen(uvs[2 * i], out.min.x, out.max.x);
    Widen(uvs[2 * i + 1], out.min.y, out.max.y);
  }
  if (out.data == nullptr) return;
  const float range_u = out.max.x - out.min.x, range_v = out.max.y - out.min.y;
  for (uint64_t i = 0; i < count; ++i) {
    out.data[2 * i] = QuantiseUV(uvs[2 * i], out.min.x, range_u);
    out.data[2 * i + 1] = QuantiseUV(uvs[2 * i + 1], out.min.y, range_v);
  }
}

PackedNormal::PackedNormal(const KtVector& n) {
  float x = n.x, y = n.y, z = n.z;
  const float d = x * x + y * y + z * z;
  if (d != 0.0f) {
    const float r = 1.0f / std::sqrt(d);
    x *= r;
    y *= r;
    z *= r;
  }
  x = Flush(x);
  y = Flush(y);
  z = Flush(z);
  const float s = std::fabs(x) + std::fabs(y) + std::fabs(z);
  // The zero vector, and one that is not a number, pack to 0.
  if (!(s > 0.0f)) return;
  float a = x / s, b = y / s;
  if (z < 0.0f) {
    a = std::copysign(1.0f - std::fabs(y / s), x);
    b = std::copysign(1.0f - std::fabs(x / s), y);
  }
  code = uint32_t(uint16_t(QuantiseNormal(a))) << 16 | uint16_t(QuantiseNormal(b));
}

KtVector PackedNormal::get() const {
  float x = float(int16_t(uint16_t(code >> 16))) * kNormalStep;
  float y = float(int16_t(uint16_t(code))) * kNormalStep;
  const float z = 1.0f - std::fabs(x) - std::fabs(y);
  if (z < 0.0f) {
    const float fx = x;
    x = std::copysign(std::fabs(1.0f - std::fabs(y)), fx);
    y = std::copysign(std::fabs(1.0f - std::fabs(fx)), y);
  }
  const float length = std::sqrt(x * x + y * y + z * z);
  if (length == 0.0f) return {x, y, z};
  return {x / length, y / length, z / length};
}

uint32_t* CompressNormalArray(uint32_t count, const KtVector* normals) {
  if (count == 0) return nullptr;
  auto* codes = static_cast<uint32_t*>(KiMalloc_func(uint64_t(count) * 4, "?", 0, "?"));
  if (codes == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) codes[i] = PackedNormal(normals[i]).code;
  return codes;
}

}  // namespace kivrel
