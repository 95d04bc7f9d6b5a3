// One direction of a B-spline surface: its degree and knots, the span a parameter falls in,
// and the non-zero basis functions there with their derivatives.
#pragma once

#include <cstdint>

#include "mesh/nurbs/scratch.h"

namespace kivrel {

constexpr int kMaxNurbsDegree = 9;

// The p + 1 basis functions that are not zero at a parameter, from number `first` on.
struct BasisValues {
  uint32_t first = 0;
  double value[kMaxNurbsDegree + 1];
  // The first derivatives divided by the degree: only the direction of a tangent is used.
  double deriv[kMaxNurbsDegree + 1];
};

class KnotVector {
 public:
  // Knots as given; the caller has checked that there are at least 2p + 2 of them, all
  // finite and non-decreasing, and that the parameter range is not empty.
  KnotVector(int degree, const float* knots, uint32_t count);
  // False after the allocation message when the knots could not be copied.
  bool ok() const { return u_.ok(); }

  int degree() const { return p_; }
  uint32_t points() const { return n_; }  // control points along this direction
  double start() const { return at(uint32_t(p_)); }
  double end() const { return at(n_); }

  // The span s with U(s) < t <= U(s + 1), clamped to the parameter range; a span of zero
  // length at either end gives way to the nearest one of non-zero length.
  uint32_t span(double t) const;
  void evaluate(double t, BasisValues* out) const;

 private:
  // The degree-q functions of span s by the triangular Cox-de Boor recurrence.
  void functions(uint32_t s, double t, int q, double* n) const;
  uint32_t nonZeroSpan(uint32_t s) const;
  double at(uint32_t i) const { return u_.data()[i]; }
  // U(a) - U(b) in single precision, as the knots were given.
  double knotStep(uint32_t a, uint32_t b) const { return double(float(at(a)) - float(at(b))); }

  int p_;
  uint32_t n_;
  ScratchBlock<double> u_;
};

// The checks a knot vector must pass before a KnotVector is made of it.
bool KnotsUsable(int degree, const float* knots, uint32_t count);

}  // namespace kivrel
