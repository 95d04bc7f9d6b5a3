// Values between motion keys. Keys are evenly spaced over the shutter interval; a value is
// read per sample, so nothing here checks, allocates or logs.
#include <cstring>
#include <utility>

#include "scene/array.h"

namespace kivrel {
namespace {

// Elements are read as runs of floats: every interpolated type is made of floats only.
template <typename T>
constexpr size_t kFloats = sizeof(T) / sizeof(float);

template <typename T>
const float* KeyAt(const KtArray* array, uint32_t key, uint32_t index) {
  return static_cast<const float*>(array->data) + (uint64_t(key) * array->nelements + index) * kFloats<T>;
}

template <typename T>
T Load(const float* key) {
  T value;
  std::memcpy(&value, key, sizeof(T));
  return value;
}

// f * b + (1 - f) * a, component by component: exact at both ends.
template <typename T, size_t... I>
T Mix(const float* a, const float* b, float f, std::index_sequence<I...>) {
  const float g = 1.0f - f;
  const float mixed[] = {(f * b[I] + g * a[I])...};
  return Load<T>(mixed);
}

template <typename T>
T Mix(const float* a, const float* b, float f) {
  return Mix<T>(a, b, f, std::make_index_sequence<kFloats<T>>());
}

template <typename T>
T Interpolate(const KtArray* array, float time, uint32_t index) {
  const uint32_t n = array->nkeys;
  // A time that is not a number takes the first key, as times before the interval do.
  if (!(time > 0.0f) || n == 1) return Load<T>(KeyAt<T>(array, 0, index));
  if (time >= 1.0f) return Load<T>(KeyAt<T>(array, n - 1, index));
  if (n == 2) return Mix<T>(KeyAt<T>(array, 0, index), KeyAt<T>(array, 1, index), time);
  const float x = float(n - 1) * time;
  // Rounding can carry x up to n - 1 for times just below 1; that is the last key.
  uint32_t k = uint32_t(x);
  if (k > n - 2) k = n - 2;
  return Mix<T>(KeyAt<T>(array, k, index), KeyAt<T>(array, k + 1, index), x - float(k));
}

// A matrix is not returned by value; it travels as its 16 floats.
struct MatrixFloats {
  float v[16];
};

}  // namespace
}  // namespace kivrel

using kivrel::Interpolate;

#define KI_ARRAY_INTERPOLATORS(X) \
  X(Flt, float)                   \
  X(Pnt, KtPoint)                 \
  X(Vec, KtVector)                \
  X(RGB, KtRGB)                   \
  X(RGBA, KtRGBA)

#define KI_DEFINE_INTERPOLATOR(Name, T)                                                 \
  KI_API T KiArrayInterpolate##Name(const KtArray* array, float time, uint32_t index) { \
    return Interpolate<T>(array, time, index);                                          \
  }

KI_ARRAY_INTERPOLATORS(KI_DEFINE_INTERPOLATOR)

#undef KI_DEFINE_INTERPOLATOR
#undef KI_ARRAY_INTERPOLATORS

KI_API void KiArrayInterpolateMtx(const KtArray* array, float time, uint32_t index, KtMatrix result) {
  if (result == nullptr) return;
  const kivrel::MatrixFloats value = Interpolate<kivrel::MatrixFloats>(array, time, index);
  std::memcpy(result, value.v, sizeof(KtMatrix));
}
