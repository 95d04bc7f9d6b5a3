/*
 * Measures, flattens and rebuilds user-data arrays, so that refinement can treat them as plain
 * rows of floats. The count chosen first becomes the stride of the other two calls, and both
 * directions must use the same one or the elements shift. Only the outward direction descends into
 * sub-arrays; the way back refuses them, and the caller rebuilds them itself. No state is kept
 * between calls.
 */
#include "mesh/subdiv/user_data_floats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ki/msg.h"
#include "ki/params.h"
#include "scene/param_types.h"

namespace kivrel {
namespace {

// Relies on the numeric order of the type constants: a new type at or below KI_TYPE_FLOAT would
// count as a single number here and be read as a float by ScalarAsFloat.
bool IsScalarType(uint8_t type) { return type <= KI_TYPE_FLOAT; }

// Floats of one element of a type made of numbers; 0 for the others.
uint32_t NumericFloats(uint8_t type) {
  if (IsScalarType(type)) return 1;
  if (type == KI_TYPE_MATRIX || (type >= KI_TYPE_RGB && type <= KI_TYPE_POINT2)) return ParamTypeFloats(type);
  return 0;
}

float ScalarAsFloat(const void* data, uint8_t type, uint32_t i) {
  switch (type) {
    case KI_TYPE_BYTE:
      return float(static_cast<const uint8_t*>(data)[i]);
    case KI_TYPE_INT:
      return float(static_cast<const int32_t*>(data)[i]);
    case KI_TYPE_UINT:
      return float(static_cast<const uint32_t*>(data)[i]);
    case KI_TYPE_BOOLEAN:
      return static_cast<const bool*>(data)[i] ? 1.0f : 0.0f;
    default:
      return static_cast<const float*>(data)[i];
  }
}

// Writes at most `count` elements of the first key, each at most `stride` floats.
void WriteFloats(const KtArray* a, uint32_t stride, float* out, uint32_t count) {
  const uint8_t type = a->type;
  if (type == KI_TYPE_POINTER || type == KI_TYPE_NODE) {
    KiMsgWarning("attempting to subdivide pointer data type!");
    return;
  }
  if (!a->data) return;
  if (type == KI_TYPE_ARRAY) {
    const auto* subs = static_cast<KtArray* const*>(a->data);
    // Each sub-array is written as a run of single floats inside its element's slot. With a stride
    // of 4, a sub-array of 6 gives its first 4 values, and one of 2 leaves the last two floats as
    // the caller zeroed them.
    for (uint32_t i = 0; i < count; ++i)
      if (const KtArray* sub = subs[i])
        WriteFloats(sub, 1, out + size_t(i) * stride, std::min(stride, sub->nelements));
    return;
  }
  const uint32_t floats = NumericFloats(type);
  if (floats == 0) return;
  const uint32_t kept = std::min(floats, stride);
  for (uint32_t i = 0; i < count; ++i) {
    float* dst = out + size_t(i) * stride;
    if (floats == 1) {
      dst[0] = ScalarAsFloat(a->data, type, i);
    } else {
      std::memcpy(dst, static_cast<const float*>(a->data) + size_t(i) * floats, kept * sizeof(float));
    }
  }
}

uint32_t ArrayFloatCount(const KtArray* array) {
  const auto* subs = static_cast<KtArray* const*>(array->data);
  // Null sub-arrays are skipped: lengths 2, null and 4 give 4. If all are null or empty the result
  // is 0, without a warning.
  uint32_t longest = 0;
  for (uint32_t i = 0; subs && i < array->nelements; ++i) {
    const KtArray* sub = subs[i];
    if (!sub) continue;
    if (!IsScalarType(sub->type)) {
      const char* name = KiParamGetTypeName(sub->type);
      KiMsgWarning("attempting to subdivide array of compound data-type (array of %s)",
                   name ? name : "(null)");
      return 0;
    }
    longest = std::max(longest, sub->nelements);
  }
  return longest;
}

// Truncation toward zero; NaN gives 0 and values beyond the 64-bit range its ends, where a
// plain conversion would be undefined.
int64_t Truncate(float f) {
  if (!(f == f)) return 0;
  // The bound is the largest float below 2^63, so every float that reaches the cast fits in 64
  // bits.
  if (f >= 9.2233715e18f) return INT64_MAX;
  if (f <= -9.2233715e18f) return INT64_MIN;
  return int64_t(f);
}

}  // namespace

uint32_t UserDataFloatCount(const KtArray* array) {
  if (!array) return 0;
  switch (array->type) {
    case KI_TYPE_STRING:
      KiMsgWarning("attempting to subdivide string data type!");
      return 0;
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
      KiMsgWarning("attempting to subdivide pointer data type!");
      return 0;
    case KI_TYPE_NONE:
      KiMsgWarning("attempting to subdivide unknown data type!");
      return 0;
    case KI_TYPE_ARRAY:
      return ArrayFloatCount(array);
    default:
      return NumericFloats(array->type);
  }
}

void UserDataToFloats(const KtArray* array, int stride, float* out) {
  if (!array || stride <= 0 || !out) return;
  // Must come before WriteFloats, which leaves short or null sub-arrays, and arrays it cannot
  // read, untouched.
  std::fill_n(out, size_t(stride) * array->nelements, 0.0f);
  WriteFloats(array, uint32_t(stride), out, array->nelements);
}

bool FloatsToUserData(KtArray* array, uint32_t stride, const float* in) {
  const uint8_t type = array ? array->type : uint8_t(KI_TYPE_NONE);
  const uint32_t floats = NumericFloats(type);
  if (floats == 0 || !array->data) return false;
  const uint32_t kept = std::min(floats, stride);
  for (uint32_t i = 0; i < array->nelements; ++i) {
    const float* src = in + size_t(i) * stride;
    // With a stride of 0 there is no input to read, so every element becomes zero.
    const float f = stride ? src[0] : 0.0f;
    switch (type) {
      case KI_TYPE_BYTE:
        // Wraps instead of clamping: 300.7 gives 44, and -1.5 gives 255.
        static_cast<uint8_t*>(array->data)[i] = uint8_t(Truncate(f));
        break;
      case KI_TYPE_INT:
        // Clamped, unlike BYTE and UINT: 3e9 gives 2147483647.
        static_cast<int32_t*>(array->data)[i] =
            int32_t(std::clamp<int64_t>(Truncate(f), INT32_MIN, INT32_MAX));
        break;
      case KI_TYPE_UINT:
        static_cast<uint32_t*>(array->data)[i] = uint32_t(Truncate(f));
        break;
      case KI_TYPE_BOOLEAN:
        static_cast<bool*>(array->data)[i] = f != 0;
        break;
      default: {
        float* dst = static_cast<float*>(array->data) + size_t(i) * floats;
        std::fill_n(dst, floats, 0.0f);
        std::memcpy(dst, src, kept * sizeof(float));
      }
    }
  }
  return true;
}

}  // namespace kivrel
