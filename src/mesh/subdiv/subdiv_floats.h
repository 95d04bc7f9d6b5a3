// Loops over the floats of a vertex. Most meshes carry 2 floats (UVs) or 3 (positions of one
// key), so those strides get loops of a fixed length, which the compiler unrolls.
#pragma once

#include <cstdint>

namespace kivrel {

template <uint32_t kFixed>
struct FloatCount {
  uint32_t dynamic;
  constexpr uint32_t operator()() const { return kFixed ? kFixed : dynamic; }
};

template <class Body>
void WithFloatCount(uint32_t n, Body&& body) {
  switch (n) {
    case 2:
      body(FloatCount<2>{2});
      break;
    case 3:
      body(FloatCount<3>{3});
      break;
    default:
      body(FloatCount<0>{n});
      break;
  }
}

template <class N>
inline void AddFloats(N n, float* dst, const float* src) {
  for (uint32_t i = 0; i < n(); ++i) dst[i] += src[i];
}

template <class N>
inline void SubFloats(N n, float* dst, const float* src) {
  for (uint32_t i = 0; i < n(); ++i) dst[i] -= src[i];
}

}  // namespace kivrel
