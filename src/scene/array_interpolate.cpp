// Values between motion keys. Keys are evenly spaced over the shutter interval; a value is
// read per sample, so nothing here checks, allocates or logs.
#include <cstring>

#include "scene/array.h"

namespace kivrel {
namespace {

// An element as its float components.
template <typename T>
struct Floats {
  static constexpr int kCount = sizeof(T) / sizeof(float);
  float v[kCount];
};

template <typename T>
Floats<T> KeyAt(const KtArray* array, uint32_t key, uint32_t index) {
  Floats<T> value;
  const char* data = static_cast<const char*>(array->data);
  std::memcpy(value.v, data + (uint64_t(key) * array->nelements + index) * sizeof(T), sizeof(T));
  return value;
}

// f * b + (1 - f) * a, component by component: exact at both ends.
template <typename T>
Floats<T> Mix(const Floats<T>& a, const Floats<T>& b, float f) {
  Floats<T> r;
  const float g = 1.0f - f;
  for (int i = 0; i < Floats<T>::kCount; ++i) r.v[i] = f * b.v[i] + g * a.v[i];
  return r;
}

template <typename T>
Floats<T> Interpolate(const KtArray* array, float time, uint32_t index) {
  const uint32_t n = array->nkeys;
  // A time that is not a number takes the first key, as times before the interval do.
  if (!(time > 0.0f) || n == 1) return KeyAt<T>(array, 0, index);
  if (time >= 1.0f) return KeyAt<T>(array, n - 1, index);
  if (n == 2) return Mix(KeyAt<T>(array, 0, index), KeyAt<T>(array, 1, index), time);
  const float x = float(n - 1) * time;
  // Rounding can carry x up to n - 1 for times just below 1; that is the last key.
  uint32_t k = uint32_t(x);
  if (k > n - 2) k = n - 2;
  return Mix(KeyAt<T>(array, k, index), KeyAt<T>(array, k + 1, index), x - float(k));
}

template <typename T>
T InterpolateAs(const KtArray* array, float time, uint32_t index) {
  const Floats<T> value = Interpolate<T>(array, time, index);
  T result;
  std::memcpy(&result, value.v, sizeof(T));
  return result;
}

}  // namespace
}  // namespace kivrel

using kivrel::InterpolateAs;

#define KI_ARRAY_INTERPOLATORS(X) \
  X(Flt, float)                   \
  X(Pnt, KtPoint)                 \
  X(Vec, KtVector)                \
  X(RGB, KtRGB)                   \
  X(RGBA, KtRGBA)

#define KI_DEFINE_INTERPOLATOR(Name, T)                                                 \
  KI_API T KiArrayInterpolate##Name(const KtArray* array, float time, uint32_t index) { \
    return InterpolateAs<T>(array, time, index);                                        \
  }

KI_ARRAY_INTERPOLATORS(KI_DEFINE_INTERPOLATOR)

#undef KI_DEFINE_INTERPOLATOR
#undef KI_ARRAY_INTERPOLATORS

KI_API void KiArrayInterpolateMtx(const KtArray* array, float time, uint32_t index, KtMatrix result) {
  if (result == nullptr) return;
  const kivrel::Floats<KtMatrix> value = kivrel::Interpolate<KtMatrix>(array, time, index);
  std::memcpy(result, value.v, sizeof(KtMatrix));
}
