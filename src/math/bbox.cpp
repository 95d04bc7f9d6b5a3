// The exported box operations, the slab test and box transforms.
#include "math/bbox.h"

#include <cmath>
#include <utility>

#include "math/matrix.h"

namespace kivrel {

bool BBoxRayIntersect(const KtPoint* origin, const KtVector* dir, const KtBBox* box, float* t0, float* t1) {
  const float* o = &origin->x;
  const float* d = &dir->x;
  const float* lo = &box->min.x;
  const float* hi = &box->max.x;
  float start = *t0, end = *t1;
  float entry = -__builtin_inff(), exit = __builtin_inff();
  for (int a = 0; a < 3; ++a) {
    float inv = 1.0f / d[a];
    float near = (lo[a] - o[a]) * inv, far = (hi[a] - o[a]) * inv;
    if (inv < 0.0f) std::swap(near, far);
    if (near > end || start > far) return false;
    if (near > start) start = near;
    if (far < end) end = far;
    if (near > entry) entry = near;
    if (far < exit) exit = far;
  }
  *t0 = entry;
  *t1 = exit;
  return true;
}

void BBoxTransform(const KtMatrix* m, const KtBBox* in, KtBBox* out) {
  if (!m) {
    *out = *in;
    return;
  }
  // Infinite bounds times zero entries would give NaN bounds.
  if (IsEmpty(*in)) {
    *out = kEmptyBBox;
    return;
  }
  KtBBox r = kEmptyBBox;
  for (int corner = 0; corner < 8; ++corner) {
    KtPoint p = {corner & 1 ? in->max.x : in->min.x, corner & 2 ? in->max.y : in->min.y,
                 corner & 4 ? in->max.z : in->min.z};
    KtPoint q = TransformPoint(*m, p);
    r = KiBBoxUnion(r, KtBBox{q, q});
  }
  *out = r;
}

KtBBox BBoxTransformOutward(const KtMatrix m, const KtBBox& in) {
  if (IsEmpty(in)) return kEmptyBBox;
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (int corner = 0; corner < 8; ++corner) {
    const double p[3] = {corner & 1 ? in.max.x : in.min.x, corner & 2 ? in.max.y : in.min.y,
                         corner & 4 ? in.max.z : in.min.z};
    for (int j = 0; j < 3; ++j) {
      // The products of floats are exact in double; the three sums round, by at most a few
      // units of 2^-53 of the terms' magnitudes, which the margin covers. A zero entry times an
      // infinite plane is left out.
      double sum = m[3][j], size = std::fabs(double(m[3][j]));
      for (int i = 0; i < 3; ++i)
        if (m[i][j] != 0) {
          sum += p[i] * m[i][j];
          size += std::fabs(p[i] * m[i][j]);
        }
      const double margin = size * 0x1p-50;
      lo[j] = std::fmin(lo[j], sum - margin);
      hi[j] = std::fmax(hi[j], sum + margin);
    }
  }
  return {{FloatDown(lo[0]), FloatDown(lo[1]), FloatDown(lo[2])},
          {FloatUp(hi[0]), FloatUp(hi[1]), FloatUp(hi[2])}};
}

}  // namespace kivrel

using namespace kivrel;

float KiBBoxArea(KtBBox b) { return BBoxArea(b); }
float KiBBoxVolume(KtBBox b) { return BBoxVolume(b); }
KtPoint KiBBoxCenter(KtBBox b) { return BBoxCenter(b); }
KtBBox KiBBoxLerp(float t, KtBBox a, KtBBox b) { return BBoxLerp(t, a, b); }
KtBBox KiBBoxUnion(KtBBox a, KtBBox b) { return BBoxUnion(a, b); }
KtBBox KiBBoxTriangle(KtPoint p0, KtPoint p1, KtPoint p2) { return BBoxTriangle(p0, p1, p2); }
bool KiBBoxInside(KtBBox b, KtPoint p) { return BBoxInside(b, p); }
