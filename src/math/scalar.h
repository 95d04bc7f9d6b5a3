// Interpolation and classification of scalars.
#pragma once

#include <limits>
#include <type_traits>

namespace kivrel {

// (1 - t)*a + t*b: exactly a at t = 0 and exactly b at t = 1, where a + t*(b - a) is not.
template <class S, class T>
constexpr T LERP(S t, const T& a, const T& b) {
  return (S(1) - t) * a + t * b;
}

// The same end points with the smooth weight t^2 (3 - 2t), which is exactly 0 and 1 there.
template <class S, class T>
constexpr T HERP(S t, const T& a, const T& b) {
  return LERP(t * t * (S(3) - S(2) * t), a, b);
}

// True for +-infinity only, and for NaN only.
template <class F>
constexpr bool IsInf(F x) {
  static_assert(std::is_floating_point_v<F>);
  return x == std::numeric_limits<F>::infinity() || x == -std::numeric_limits<F>::infinity();
}
template <class F>
constexpr bool IsNan(F x) {
  static_assert(std::is_floating_point_v<F>);
  return x != x;
}

}  // namespace kivrel
