// Evaluation of measured profiles by direction, for the two types that emit (C and B).
#include "lights/photometry.h"

#include <algorithm>
#include <cmath>

#include "math/fast_math.h"

namespace kivrel {
namespace {

constexpr float kDegreesPerRadian = 57.29578f;

// Where s falls in an ascending list of angles: the lower index and the weight of the next one.
// A value beyond either end keeps the end interval, so its weight leaves [0, 1] and a blend
// extrapolates; an exact hit on a listed angle has weight 0.
struct Interval {
  int32_t lo;
  int32_t hi;
  float weight;
};

Interval Locate(const std::vector<float>& t, float s) {
  int32_t lo = 0, hi = int32_t(t.size()) - 1;
  while (hi - lo > 1) {
    int32_t mid = (lo + hi) / 2;
    if (s > t[mid]) {
      lo = mid;
    } else {
      hi = mid;
      if (t[mid] == s) lo = mid;
    }
  }
  float weight = t[hi] > t[lo] ? (s - t[lo]) / (t[hi] - t[lo]) : 0.0f;
  return {lo, hi, weight};
}

// Degrees of a direction's angle about an axis; exactly 90, 0 or -90 when the axis part is 0.
float AngleDegrees(float side, float axis) {
  if (axis == 0.0f) return side > 0.0f ? 90.0f : (side == 0.0f ? 0.0f : -90.0f);
  return fast_atan2f(side, axis) * kDegreesPerRadian;
}

// Folds a horizontal angle into the file's range [first, last] by its symmetry: mirrored at
// both ends, so the period is twice the range (quadrant symmetry for 0 to 90, bilateral for
// 0 to 180, none for 0 to 360, and 90 to 270 mirrored about 90 and 270).
float FoldHorizontal(float h, float first, float last) {
  float period = 2.0f * (last - first);
  float u = h - first;
  float w = u - std::floor(u / period) * period;
  return last - std::fabs((last - first) - w);
}

}  // namespace

const char* PhotometricTypeLetter(int32_t type) {
  switch (type) {
    case kPhotometricTypeC:
      return "C";
    case kPhotometricTypeB:
      return "B";
    case kPhotometricTypeA:
      return "A";
    default:
      return "?";
  }
}

float PhotometryIES::evaluate(const KtVector& direction) const {
  if (candela.empty() || vertical_angles.empty() || horizontal_angles.empty()) return 0.0f;
  switch (photometric_type) {
    case kPhotometricTypeC:
      return evaluateTypeC(direction);
    case kPhotometricTypeB:
      return evaluateTypeB(direction);
    default:
      return 0.0f;
  }
}

// Vertical angle 0 is the nadir (-y); horizontal angles turn about it from -x through +z.
float PhotometryIES::evaluateTypeC(const KtVector& d) const {
  // Rounding can push |y| a little past 1 straight below or above the light.
  double y = std::clamp(double(d.y), -1.0, 1.0);
  // Converted in single precision: pi in floats times the factor rounds to exactly 90 and 180,
  // so a profile that ends there lights its last direction instead of cutting it off.
  float v = float(std::acos(-y)) * kDegreesPerRadian;
  if (v < vertical_angles.front() || v > vertical_angles.back()) return 0.0f;
  Interval iv = Locate(vertical_angles, v);
  if (horizontal_angles.size() < 2) {
    float c = candela[size_t(iv.lo)] * (1.0f - iv.weight) + candela[size_t(iv.hi)] * iv.weight;
    return c * intensity_scale;
  }
  float h = fast_atan2f(d.z, -d.x) * kDegreesPerRadian + 180.0f;
  float first = horizontal_angles.front(), last = horizontal_angles.back();
  // A file whose horizontal angles are all one angle has no period: it has one column.
  if (last == first) return blend(iv.lo, iv.weight, 0, 0.0f);
  Interval ih = Locate(horizontal_angles, FoldHorizontal(h, first, last));
  return blend(iv.lo, iv.weight, ih.lo, ih.weight);
}

// Vertical angles tilt toward +x, horizontal ones toward +z; only the half-space below the
// light (-y) is lit, and a direction beyond either list extrapolates from its end interval.
float PhotometryIES::evaluateTypeB(const KtVector& d) const {
  float a = AngleDegrees(d.x, -d.y);
  float b = AngleDegrees(d.z, -d.y);
  if (std::fabs(a) > 90.0f || std::fabs(b) > 90.0f) return 0.0f;
  if (vertical_angles.front() == 0.0f) a = std::fabs(a);
  if (horizontal_angles.front() == 0.0f) b = std::fabs(b);
  Interval iv = Locate(vertical_angles, a);
  Interval ih = Locate(horizontal_angles, b);
  return blend(iv.lo, iv.weight, ih.lo, ih.weight);
}

float PhotometryIES::blend(int32_t iv, float fv, int32_t ih, float fh) const {
  // A list of one angle has weight 0 and no neighbour to read.
  size_t dv = vertical_count > 1 ? 1 : 0;
  size_t dh = horizontal_count > 1 ? size_t(vertical_count) : 0;
  size_t a = size_t(iv) + size_t(ih) * size_t(vertical_count);
  const float* c = candela.data();
  float near_v = (1.0f - fh) * c[a] + fh * c[a + dh];
  float far_v = (1.0f - fh) * c[a + dv] + fh * c[a + dv + dh];
  return ((1.0f - fv) * near_v + fv * far_v) * intensity_scale;
}

}  // namespace kivrel
