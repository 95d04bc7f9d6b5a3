// Segment bases, evaluation and the exact bounds of a segment.
#include "curves/curve_basis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/bbox.h"

namespace kivrel {
namespace {

constexpr float kSixth = 0.16666667f;
constexpr float kTwoThirds = 0.6666667f;
constexpr float kThird = 0.33333334f;

// Row k holds the coefficients of t^(3-k) for the four control points.
constexpr float kPowerBasis[3][4][4] = {
    {{-1, 3, -3, 1}, {3, -6, 3, 0}, {-3, 3, 0, 0}, {1, 0, 0, 0}},
    {{-kSixth, 0.5f, -0.5f, kSixth},
     {0.5f, -1, 0.5f, 0},
     {-0.5f, 0, 0.5f, 0},
     {kSixth, kTwoThirds, kSixth, 0}},
    {{-0.5f, 1.5f, -1.5f, 0.5f}, {1, -2.5f, 2, -0.5f}, {-0.5f, 0, 0.5f, 0}, {0, 1, 0, 0}},
};

// The inverse of the Bezier power-basis matrix.
constexpr float kPowerToBezier[4][4] = {
    {0, 0, 0, 1}, {0, 0, kThird, 1}, {0, kThird, kTwoThirds, 1}, {1, 1, 1, 1}};

float Bezier(const float p[4], float t) {
  const float s = 1 - t;
  return s * s * s * p[0] + 3 * s * s * t * p[1] + 3 * s * t * t * p[2] + t * t * t * p[3];
}

void Merge(const float p[4], float t, float* lo, float* hi) {
  if (!(t >= 0 && t <= 1)) return;  // also rejects the NaN of a negative discriminant
  const float v = Bezier(p, t);
  *lo = std::min(*lo, v);
  *hi = std::max(*hi, v);
}

KtVector Combine(const float w[4], const float cp[12]) {
  KtVector r;
  r.x = w[0] * cp[0] + w[1] * cp[3] + w[2] * cp[6] + w[3] * cp[9];
  r.y = w[0] * cp[1] + w[1] * cp[4] + w[2] * cp[7] + w[3] * cp[10];
  r.z = w[0] * cp[2] + w[1] * cp[5] + w[2] * cp[8] + w[3] * cp[11];
  return r;
}

}  // namespace

void CurveWeights(int basis, float t, float w[4]) {
  const float s = 1 - t;
  switch (basis) {
    case kCurveBezier:
      w[0] = s * s * s, w[1] = 3 * s * s * t, w[2] = 3 * s * t * t, w[3] = t * t * t;
      break;
    case kCurveBSpline:
      w[0] = s * s * s * kSixth;
      w[1] = kTwoThirds - (2 - t) * t * t / 2;
      w[2] = kTwoThirds - (2 - s) * s * s / 2;
      w[3] = t * t * t * kSixth;
      break;
    default:  // Catmull-Rom
      w[0] = t * t - t / 2 - t * t * t / 2;
      w[1] = 1 - 2.5f * t * t + 1.5f * t * t * t;
      w[2] = 2 * t * t + t / 2 - 1.5f * t * t * t;
      w[3] = t * t * t / 2 - t * t / 2;
      break;
  }
}

void CurveDerivativeWeights(int basis, float t, float d[4]) {
  const float s = 1 - t;
  switch (basis) {
    case kCurveBezier:
      d[0] = -3 * s * s, d[1] = 9 * t * t - 12 * t + 3, d[2] = 6 * t - 9 * t * t, d[3] = 3 * t * t;
      break;
    case kCurveBSpline:
      d[0] = -s * s / 2, d[1] = (3 * t - 4) * t / 2, d[2] = -(3 * s - 4) * s / 2, d[3] = t * t / 2;
      break;
    default:  // Catmull-Rom
      d[0] = 2 * t - 0.5f - 1.5f * t * t;
      d[1] = 4.5f * t * t - 5 * t;
      d[2] = 4 * t + 0.5f - 4.5f * t * t;
      d[3] = 1.5f * t * t - t;
      break;
  }
}

KtVector EvalCurveSegment(int basis, const float cp[12], float t) {
  float w[4];
  CurveWeights(basis, t, w);
  return Combine(w, cp);
}

KtVector EvalCurveTangent(int basis, const float cp[12], float t) {
  float d[4];
  CurveDerivativeWeights(basis, t, d);
  return Combine(d, cp);
}

void ComputeBasisToBezier(int basis, float c[4][4]) {
  const float(&m)[4][4] = kPowerBasis[std::clamp(basis, 0, 2)];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += kPowerToBezier[i][k] * m[k][j];
      c[i][j] = sum;
    }
}

void ApplyBasisToBezier(const float c[4][4], const float in[12], float out[12]) {
  for (int i = 0; i < 4; ++i)
    for (int a = 0; a < 3; ++a)
      out[i * 3 + a] = c[i][0] * in[a] + c[i][1] * in[3 + a] + c[i][2] * in[6 + a] + c[i][3] * in[9 + a];
}

// The extremes inside the segment are the roots of B'(t)/3 = a t^2 - 2 b t + c. The roots are
// taken as q/a and c/q with q = b + sign(b) sqrt(b^2 - ac), which never subtracts two nearly
// equal values: with the textbook form, an a that is only rounding noise loses the apex of a
// symmetric arch.
void CubicBezierExtent(const float p[4], float* lo, float* hi) {
  *lo = std::min({p[0], p[3], *lo});
  *hi = std::max({p[0], p[3], *hi});
  if (p[1] >= *lo && p[1] <= *hi && p[2] >= *lo && p[2] <= *hi) return;
  const float a = 3 * p[1] - p[0] - 3 * p[2] + p[3];
  const float b = 2 * p[1] - p[0] - p[2];
  const float c = p[1] - p[0];
  if (a == 0) {
    if (b != 0) Merge(p, c / (2 * b), lo, hi);
    return;
  }
  const float disc = b * b - a * c;
  if (disc < 0) return;
  const float q = b + std::copysign(std::sqrt(disc), b);
  Merge(p, q / a, lo, hi);
  if (q != 0) Merge(p, c / q, lo, hi);
}

void SegmentBezierPoints(const Curves& c, const CurveSegment& s, uint32_t key, float out[12]) {
  const float* cp = SegmentPoints(c, s, key);
  if (c.convert_basis) {
    ApplyBasisToBezier(c.basis_to_bezier, cp, out);
  } else {
    std::copy(cp, cp + 12, out);
  }
}

void SegmentBounds(const Curves& c, uint32_t g, uint32_t key, float box[6]) {
  const CurveSegment s = SegmentOf(c, g);
  const float r = std::max(RadiusAt(c, s.radius_slot, s.curve), RadiusAt(c, s.radius_slot + 1, s.curve));
  float bz[12];
  SegmentBezierPoints(c, s, key, bz);
  for (int a = 0; a < 3; ++a) {
    const float p[4] = {bz[a], bz[3 + a], bz[6 + a], bz[9 + a]};
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    CubicBezierExtent(p, &lo, &hi);
    // Rounded outward: by the radius added in double, and where an extent lies between the
    // ends, by the error of the arithmetic that found it (a few units in the last place).
    const double inner = (std::max(std::fabs(lo), std::fabs(hi)) + r) * 0x1p-21;
    const double below = lo < std::min(p[0], p[3]) ? inner : 0, above = hi > std::max(p[0], p[3]) ? inner : 0;
    box[a] = FloatDown(double(lo) - r - below);
    box[3 + a] = FloatUp(double(hi) + r + above);
  }
}

}  // namespace kivrel
