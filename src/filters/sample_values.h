// The bound AOV of a sample, as the statistical filters read it: through the iterator's typed
// getters, at the iterator's current depth, a zero value when the sample has none.
#pragma once

#include <cstdint>
#include <cstring>

#include "aov/output_registry.h"
#include "ki/params.h"
#include "ki/sample_iterator.h"

namespace kivrel {

// The value as floats: INT as its value, BOOL as 0 or 1, one to four components for the
// float types. The number of components; 0 for a type without any.
inline int SampleComponents(const KtAOVSampleIterator* it, uint8_t t, float v[4]) {
  auto copy = [v](const auto& value) {
    std::memcpy(v, &value, sizeof value);
    return int(sizeof value / sizeof(float));
  };
  switch (t) {
    case KI_TYPE_INT:
      v[0] = float(KiAOVSampleIteratorGetInt(it));
      return 1;
    case KI_TYPE_BOOLEAN:
      v[0] = KiAOVSampleIteratorGetBool(it) ? 1.0f : 0.0f;
      return 1;
    case KI_TYPE_FLOAT:
      v[0] = KiAOVSampleIteratorGetFlt(it);
      return 1;
    case KI_TYPE_RGB:
      return copy(KiAOVSampleIteratorGetRGB(it));
    case KI_TYPE_RGBA:
      return copy(KiAOVSampleIteratorGetRGBA(it));
    case KI_TYPE_VECTOR:
      return copy(KiAOVSampleIteratorGetVec(it));
    case KI_TYPE_POINT:
      return copy(KiAOVSampleIteratorGetPnt(it));
    case KI_TYPE_POINT2:
      return copy(KiAOVSampleIteratorGetPnt2(it));
    default:
      return 0;
  }
}

// Bytes of a filtered value of the type that the statistical filters write: a filtered
// pixel's size, except for pointers and nodes, which they leave alone.
inline size_t PickedValueSize(uint8_t t) {
  return t == KI_TYPE_POINTER || t == KI_TYPE_NODE ? 0 : size_t(FilteredElementSize(t));
}

// The bound AOV's raw value into a 16-byte area, in its own type (BOOL as one byte); nothing
// for the types that PickedValueSize leaves alone.
inline void ReadPickedValue(const KtAOVSampleIterator* it, uint8_t t, uint8_t* to) {
  switch (t) {
    case KI_TYPE_INT: {
      const int32_t i = KiAOVSampleIteratorGetInt(it);
      std::memcpy(to, &i, sizeof i);
      return;
    }
    case KI_TYPE_BOOLEAN:
      to[0] = KiAOVSampleIteratorGetBool(it) ? 1 : 0;
      return;
    default: {
      float v[4] = {};
      const int n = SampleComponents(it, t, v);
      std::memcpy(to, v, size_t(n) * sizeof(float));
    }
  }
}

}  // namespace kivrel
