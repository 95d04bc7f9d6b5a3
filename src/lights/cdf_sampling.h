// Drawing from a piecewise-constant distribution by its cumulative table, in float or double:
// the chosen entry, its mass, and where the number fell inside it, so that one uniform number
// both picks an entry and places the sample within it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace kivrel {

template <class T>
struct CdfPick {
  uint32_t index;  // first entry whose cumulative value is greater than the number
  T mass;          // that entry's share of the total
  T fraction;      // position of the number within the entry, in [0, 1)
};

// cdf holds n non-decreasing values ending at the total (1 for a normalised table), or n
// entries that proj maps to them. A number exactly on an entry's value selects the next entry;
// one at or past the total selects the last entry, and a number on an entry of no mass yields
// fraction 0.
template <class T, class Entry = T, class Proj = std::identity>
inline CdfPick<T> SampleCdf(const Entry* cdf, uint32_t n, T s, Proj proj = {}) {
  const Entry* hit = std::ranges::upper_bound(cdf, cdf + n, s, std::ranges::less{}, proj);
  const uint32_t i = hit == cdf + n ? n - 1 : uint32_t(hit - cdf);
  const T before = i ? T(std::invoke(proj, cdf[i - 1])) : T(0);
  const T mass = T(std::invoke(proj, cdf[i])) - before;
  if (!(mass > 0)) return {i, mass, T(0)};
  const T t = (s - before) / mass;
  T f = t - std::floor(t);
  if (!(f < T(1))) f = std::nextafter(T(1), T(0));
  return {i, mass, f};
}

// The mass of entry i of the same table.
template <class Entry, class Proj = std::identity>
inline auto CdfMass(const Entry* cdf, uint32_t i, Proj proj = {}) {
  using T = std::remove_cvref_t<std::invoke_result_t<Proj&, const Entry&>>;
  return T(std::invoke(proj, cdf[i])) - (i ? T(std::invoke(proj, cdf[i - 1])) : T(0));
}

}  // namespace kivrel
