/*
 * Turns one AOV value from its source type into the destination slot's type, choosing first by
 * destination type and then by source type. ConvertAOVValue copies the source into four floats for
 * the float destinations, while integer, string and reference destinations work on the raw bytes.
 * The helpers share no state and report nothing, so a caller can't tell a skipped pair from a
 * converted one and finds the destination's old bytes there.
 */
#include "aov/convert_value.h"

#include <cstring>

#include "ki/params.h"

namespace kivrel {
namespace {

bool IsIntegral(uint8_t t) { return t == KI_TYPE_INT || t == KI_TYPE_UINT; }
bool IsByteLike(uint8_t t) { return t == KI_TYPE_BYTE || t == KI_TYPE_BOOLEAN; }
bool IsTriple(uint8_t t) { return t == KI_TYPE_VECTOR || t == KI_TYPE_POINT; }
bool IsColor(uint8_t t) { return t == KI_TYPE_RGB || t == KI_TYPE_RGBA; }
bool IsReference(uint8_t t) { return t == KI_TYPE_POINTER || t == KI_TYPE_NODE; }

// The value as floats, with the width that the source type gives.
struct Floats {
  float f[4] = {0, 0, 0, 0};
};

void WriteFloats(void* d, const float* f, int n) { std::memcpy(d, f, sizeof(float) * size_t(n)); }

// A destination of three or four floats from a float source: (f, f, f), and alpha 1.
bool FromFloat(void* d, uint8_t dt, float f) {
  const float v[4] = {f, f, f, 1};
  switch (dt) {
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      WriteFloats(d, v, 3);
      return true;
    case KI_TYPE_RGBA:
      WriteFloats(d, v, 4);
      return true;
    case KI_TYPE_POINT2:
      WriteFloats(d, v, 2);
      return true;
    default:
      return false;
  }
}

// A triple or POINT2 gives its first component, so VECTOR (2, 5, 9) becomes 2. A colour gives the
// mean of three channels and alpha takes no part: RGBA (0.3, 0.6, 0.9, 0.5) becomes 0.6.
void ConvertToFloat(void* d, const float* s, uint8_t st) {
  float f;
  if (st == KI_TYPE_FLOAT || IsTriple(st) || st == KI_TYPE_POINT2)
    f = s[0];
  else if (IsColor(st))
    f = (s[0] + s[1] + s[2]) / 3;
  else
    return;
  WriteFloats(d, &f, 1);
}

// RGB, VECTOR and POINT destinations.
void ConvertToTriple(void* d, const float* s, uint8_t st) {
  if (st == KI_TYPE_FLOAT) {
    // RGB stands for all three triple types here, since FromFloat writes the same three floats for
    // each.
    FromFloat(d, KI_TYPE_RGB, s[0]);
  } else if (IsColor(st) || IsTriple(st)) {
    WriteFloats(d, s, 3);
  } else if (st == KI_TYPE_POINT2) {
    const float v[3] = {s[0], s[1], 0};
    WriteFloats(d, v, 3);
  }
}

// Alpha starts at 1 and only an RGBA source replaces it, so POINT2 (0.2, 0.7) becomes (0.2, 0.7,
// 0, 1).
void ConvertToRGBA(void* d, const float* s, uint8_t st) {
  float v[4] = {0, 0, 0, 1};
  if (st == KI_TYPE_FLOAT)
    v[0] = v[1] = v[2] = s[0];
  else if (st == KI_TYPE_RGB || IsTriple(st))
    std::memcpy(v, s, sizeof(float) * 3);
  else if (st == KI_TYPE_RGBA)
    std::memcpy(v, s, sizeof v);
  else if (st == KI_TYPE_POINT2)
    v[0] = s[0], v[1] = s[1];
  else
    return;
  WriteFloats(d, v, 4);
}

void ConvertToPoint2(void* d, const float* s, uint8_t st) {
  if (st == KI_TYPE_FLOAT)
    FromFloat(d, KI_TYPE_POINT2, s[0]);
  else if (IsColor(st) || st == KI_TYPE_POINT2)
    WriteFloats(d, s, 2);
}

void ConvertToInteger(void* d, uint8_t dt, const uint8_t* s, uint8_t st) {
  uint8_t* out = static_cast<uint8_t*>(d);
  if (dt == KI_TYPE_BYTE) {
    // Only the first byte in memory is kept, without clamping: on a little-endian machine INT 300
    // is stored as 44.
    if (IsByteLike(st) || IsIntegral(st)) out[0] = s[0];
  } else if (dt == KI_TYPE_BOOLEAN) {
    if (st == KI_TYPE_BOOLEAN) {
      out[0] = s[0];
    } else if (st == KI_TYPE_BYTE) {
      out[0] = s[0] != 0;
    } else if (IsIntegral(st)) {
      // All 32 bits are tested, because an integer such as 256 has a zero low byte and must still
      // become true.
      uint32_t v;
      std::memcpy(&v, s, 4);
      out[0] = v != 0;
    }
  } else if (IsByteLike(st)) {
    // Widening through an unsigned value clears the upper three bytes, so byte 200 becomes 200 and
    // not a negative INT.
    const uint32_t v = s[0];
    std::memcpy(d, &v, 4);
  } else if (IsIntegral(st)) {
    std::memcpy(d, s, 4);
  }
}

}  // namespace

void ConvertAOVValue(void* destination, uint8_t dt, const void* source, uint8_t st) {
  // Sixteen bytes are read whatever st is, so a shorter value must be padded by the caller.
  float s[4];
  std::memcpy(s, source, sizeof s);
  switch (dt) {
    case KI_TYPE_BYTE:
    case KI_TYPE_BOOLEAN:
    case KI_TYPE_INT:
    case KI_TYPE_UINT:
      ConvertToInteger(destination, dt, static_cast<const uint8_t*>(source), st);
      break;
    case KI_TYPE_FLOAT:
      ConvertToFloat(destination, s, st);
      break;
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      ConvertToTriple(destination, s, st);
      break;
    case KI_TYPE_RGBA:
      ConvertToRGBA(destination, s, st);
      break;
    case KI_TYPE_POINT2:
      ConvertToPoint2(destination, s, st);
      break;
    case KI_TYPE_STRING:
    case KI_TYPE_ARRAY:
      // Just the pointer is copied; the destination then refers to the same string or array as the
      // source.
      if (st == dt) std::memcpy(destination, source, sizeof(void*));
      break;
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
      if (IsReference(st)) std::memcpy(destination, source, sizeof(void*));
      break;
    default:
      break;
  }
}

}  // namespace kivrel
