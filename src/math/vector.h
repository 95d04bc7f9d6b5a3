// Arithmetic on the public value types: vectors, points and colours combine component by
// component, and with a float on every component. The types stay plain aggregates (they pass
// through variadic calls), so the operators are free templates over a list of the types.
#pragma once

#include <cmath>
#include <type_traits>

#include "ki/types.h"

namespace kivrel {

// The number of float components of each type that takes part; 0 for every other type.
template <class T>
struct FloatTupleSize : std::integral_constant<int, 0> {};
template <>
struct FloatTupleSize<KtVector> : std::integral_constant<int, 3> {};
template <>
struct FloatTupleSize<KtPoint2> : std::integral_constant<int, 2> {};
template <>
struct FloatTupleSize<KtRGB> : std::integral_constant<int, 3> {};
template <>
struct FloatTupleSize<KtRGBA> : std::integral_constant<int, 4> {};

template <class T>
concept FloatTuple = (FloatTupleSize<T>::value > 0) && std::is_trivially_copyable_v<T> &&
                     (sizeof(T) == sizeof(float) * FloatTupleSize<T>::value);

// The operators with a float operand also test for a class ahead of the concept: clang 14
// forms the declaration of a deduced operator, and rejects it for a scalar, before it checks
// the constraints.
template <class T>
using ClassType = std::enable_if_t<std::is_class_v<T>, int>;

// Applies f to the components of the arguments, one result component each. The components are
// named through structured bindings and the result built from them, so that each stays in a
// register: through a copy to an array, the compiler moves the odd third component through
// memory on every operation. Always inlined: every colour and vector operator goes through
// these, and the compiler's size estimate otherwise leaves them as calls on the paths of every
// sample.
template <FloatTuple T, class F>
[[gnu::always_inline]] constexpr T Componentwise(const T& a, const T& b, F f) {
  constexpr int n = FloatTupleSize<T>::value;
  if constexpr (n == 2) {
    const auto& [a0, a1] = a;
    const auto& [b0, b1] = b;
    return T{f(a0, b0), f(a1, b1)};
  } else if constexpr (n == 3) {
    const auto& [a0, a1, a2] = a;
    const auto& [b0, b1, b2] = b;
    return T{f(a0, b0), f(a1, b1), f(a2, b2)};
  } else {
    const auto& [a0, a1, a2, a3] = a;
    const auto& [b0, b1, b2, b3] = b;
    return T{f(a0, b0), f(a1, b1), f(a2, b2), f(a3, b3)};
  }
}
template <FloatTuple T, class F>
[[gnu::always_inline]] constexpr T Componentwise(const T& a, F f) {
  constexpr int n = FloatTupleSize<T>::value;
  if constexpr (n == 2) {
    const auto& [a0, a1] = a;
    return T{f(a0), f(a1)};
  } else if constexpr (n == 3) {
    const auto& [a0, a1, a2] = a;
    return T{f(a0), f(a1), f(a2)};
  } else {
    const auto& [a0, a1, a2, a3] = a;
    return T{f(a0), f(a1), f(a2), f(a3)};
  }
}
// Whether pred holds for every pair of components, the first pair first.
template <FloatTuple T, class F>
[[gnu::always_inline]] constexpr bool AllComponents(const T& a, const T& b, F pred) {
  constexpr int n = FloatTupleSize<T>::value;
  if constexpr (n == 2) {
    const auto& [a0, a1] = a;
    const auto& [b0, b1] = b;
    return pred(a0, b0) && pred(a1, b1);
  } else if constexpr (n == 3) {
    const auto& [a0, a1, a2] = a;
    const auto& [b0, b1, b2] = b;
    return pred(a0, b0) && pred(a1, b1) && pred(a2, b2);
  } else {
    const auto& [a0, a1, a2, a3] = a;
    const auto& [b0, b1, b2, b3] = b;
    return pred(a0, b0) && pred(a1, b1) && pred(a2, b2) && pred(a3, b3);
  }
}

// RGBA from RGB, opaque unless told otherwise.
constexpr KtRGBA ToRGBA(const KtRGB& c, float alpha = 1.0f) { return {c.r, c.g, c.b, alpha}; }
constexpr KtRGB ToRGB(const KtRGBA& c) { return {c.r, c.g, c.b}; }

constexpr KtVector Cross(const KtVector& a, const KtVector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
constexpr float Dot(const KtVector& a, const KtVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
[[gnu::always_inline]] inline float Length(const KtVector& v) { return std::sqrt(Dot(v, v)); }
// The zero vector stays zero.
[[gnu::always_inline]] inline KtVector Normalize(const KtVector& v) {
  float len = Length(v);
  return len > 0.0f ? KtVector{v.x / len, v.y / len, v.z / len} : v;
}
// The mirror image of I about the unit vector N; the sign of N does not matter.
constexpr KtVector Reflect(const KtVector& I, const KtVector& N) {
  const float d = 2.0f * Dot(I, N);
  return {I.x - d * N.x, I.y - d * N.y, I.z - d * N.z};
}

}  // namespace kivrel

// The operators live beside the types, in the global namespace, so that argument-dependent
// lookup finds them from any namespace. They are always inlined: the size estimate of their
// copies in and out otherwise leaves some of them as calls on the path of every sample.
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T operator+(const T& a, const T& b) {
  return kivrel::Componentwise(a, b, [](float x, float y) { return x + y; });
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T operator-(const T& a, const T& b) {
  return kivrel::Componentwise(a, b, [](float x, float y) { return x - y; });
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T operator*(const T& a, const T& b) {
  return kivrel::Componentwise(a, b, [](float x, float y) { return x * y; });
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T operator/(const T& a, const T& b) {
  return kivrel::Componentwise(a, b, [](float x, float y) { return x / y; });
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T operator-(const T& a) {
  return kivrel::Componentwise(a, [](float x) { return -x; });
}
template <kivrel::FloatTuple T, kivrel::ClassType<T> = 0>
[[gnu::always_inline]] constexpr T operator*(const T& a, float s) {
  return kivrel::Componentwise(a, [s](float x) { return x * s; });
}
template <kivrel::FloatTuple T, kivrel::ClassType<T> = 0>
[[gnu::always_inline]] constexpr T operator*(float s, const T& a) {
  return kivrel::Componentwise(a, [s](float x) { return s * x; });
}
template <kivrel::FloatTuple T, kivrel::ClassType<T> = 0>
[[gnu::always_inline]] constexpr T operator/(const T& a, float s) {
  return kivrel::Componentwise(a, [s](float x) { return x / s; });
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T& operator+=(T& a, const T& b) {
  return a = a + b;
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T& operator-=(T& a, const T& b) {
  return a = a - b;
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T& operator*=(T& a, const T& b) {
  return a = a * b;
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T& operator*=(T& a, float s) {
  return a = a * s;
}
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr T& operator/=(T& a, float s) {
  return a = a / s;
}
// Exact comparison of every component; a NaN component is unequal to everything.
template <kivrel::FloatTuple T>
[[gnu::always_inline]] constexpr bool operator==(const T& a, const T& b) {
  return kivrel::AllComponents(a, b, [](float x, float y) { return x == y; });
}
