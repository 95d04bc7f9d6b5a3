#include "mesh/nurbs/knot_vector.h"

#include <algorithm>
#include <cmath>

namespace kivrel {

bool KnotsUsable(int degree, const float* knots, uint32_t count) {
  if (!knots || uint64_t(count) < 2 * uint64_t(degree) + 2) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!std::isfinite(knots[i]) || (i + 1 < count && knots[i] > knots[i + 1])) return false;
  const uint32_t n = count - uint32_t(degree) - 1;
  return knots[degree] < knots[n];
}

KnotVector::KnotVector(int degree, const float* knots, uint32_t count)
    : p_(degree), n_(count - uint32_t(degree) - 1), u_(count) {
  if (ok()) std::copy(knots, knots + count, u_.data());
}

uint32_t KnotVector::span(double t) const {
  const uint32_t p = uint32_t(p_);
  if (t >= at(n_)) return nonZeroSpan(n_ - 1);
  if (t <= at(p)) return nonZeroSpan(p);
  uint32_t low = p, high = n_ + 1;
  while (high - low > 1) {
    const uint32_t mid = (low + high) / 2;
    if (t <= at(mid))
      high = mid;
    else
      low = mid;
  }
  return low;
}

// Repeated end knots can leave the end span empty, where the recurrence would divide 0 by 0;
// the range itself is never empty, so a span of some length lies within it.
uint32_t KnotVector::nonZeroSpan(uint32_t s) const {
  const uint32_t p = uint32_t(p_);
  for (uint32_t d = 0; d < n_; ++d) {
    if (s >= p + d && at(s - d) < at(s - d + 1)) return s - d;
    if (s + d < n_ && at(s + d) < at(s + d + 1)) return s + d;
  }
  return s;
}

void KnotVector::functions(uint32_t s, double t, int q, double* n) const {
  double left[kMaxNurbsDegree + 1], right[kMaxNurbsDegree + 1];
  n[0] = 1;
  for (int j = 1; j <= q; ++j) {
    left[j] = t - at(s + 1 - uint32_t(j));
    right[j] = at(s + uint32_t(j)) - t;
    double saved = 0;
    for (int r = 0; r < j; ++r) {
      const double tmp = n[r] / (right[r + 1] + left[j - r]);
      n[r] = saved + right[r + 1] * tmp;
      saved = left[j - r] * tmp;
    }
    n[j] = saved;
  }
}

// The derivative of function r is M(r - 1) / (U(i + p) - U(i)) - M(r) / (U(i + p + 1) - U(i + 1))
// over the degree p - 1 functions M; the outer terms M(-1) and M(p) are zero and are left out,
// for their knot steps may be zero at clamped ends. Every step that remains spans span s.
void KnotVector::evaluate(double t, BasisValues* out) const {
  const uint32_t s = span(t);
  const uint32_t p = uint32_t(p_);
  out->first = s - p;
  functions(s, t, p_, out->value);
  double m[kMaxNurbsDegree + 1];
  functions(s, t, p_ - 1, m);
  for (uint32_t r = 0; r <= p; ++r) {
    const uint32_t i = s - p + r;
    double d = 0;
    if (r > 0) d += m[r - 1] / knotStep(i + p, i);
    if (r < p) d -= m[r] / knotStep(i + p + 1, i + 1);
    out->deriv[r] = d;
  }
}

}  // namespace kivrel
