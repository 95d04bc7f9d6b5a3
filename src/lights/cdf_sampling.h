// Drawing from a piecewise-constant distribution by its cumulative table, in float or double:
// the chosen entry, its mass, and where the number fell inside it, so that one uniform number
// both picks an entry and places the sample within it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kivrel {

template <class T>
struct CdfPick {
  uint32_t index;  // first entry whose cumulative value is greater than the number
  T mass;          // that entry's share of the total
  T fraction;      // position of the number within the entry, in [0, 1)
};

// cdf holds n non-decreasing values ending at the total (1 for a normalised table). A number
// exactly on an entry's value selects the next entry; one at or past the total selects the
// last entry, and a number on an entry of no mass yields fraction 0.
template <class T>
inline CdfPick<T> SampleCdf(const T* cdf, uint32_t n, T s) {
  const T* hit = std::upper_bound(cdf, cdf + n, s);
  const uint32_t i = hit == cdf + n ? n - 1 : uint32_t(hit - cdf);
  const T before = i ? cdf[i - 1] : T(0);
  const T mass = cdf[i] - before;
  if (!(mass > 0)) return {i, mass, T(0)};
  const T t = (s - before) / mass;
  T f = t - std::floor(t);
  if (!(f < T(1))) f = std::nextafter(T(1), T(0));
  return {i, mass, f};
}

// The mass of entry i of the same table.
template <class T>
inline T CdfMass(const T* cdf, uint32_t i) {
  return cdf[i] - (i ? cdf[i - 1] : T(0));
}

}  // namespace kivrel
