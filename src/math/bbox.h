// The box operations: inline for the library's own hot paths (the exported KiBBox calls of the
// public header forward to them), the ray-box slab tests and the transform of a box.
#pragma once

#include "ki/math.h"

namespace kivrel {

// With d = max - min per axis: 2(dz dy + (dy + dz) dx), and dz (dy dx).
inline float BBoxArea(const KtBBox& b) {
  const float dx = b.max.x - b.min.x, dy = b.max.y - b.min.y, dz = b.max.z - b.min.z;
  return 2.0f * (dz * dy + (dy + dz) * dx);
}
inline float BBoxVolume(const KtBBox& b) {
  return (b.max.z - b.min.z) * ((b.max.y - b.min.y) * (b.max.x - b.min.x));
}
inline KtPoint BBoxCenter(const KtBBox& b) {
  return {(b.min.x + b.max.x) * 0.5f, (b.min.y + b.max.y) * 0.5f, (b.min.z + b.max.z) * 0.5f};
}
// a*(1 - t) + b*t per coordinate, exact at both ends.
inline KtBBox BBoxLerp(float t, const KtBBox& a, const KtBBox& b) {
  const float u = 1.0f - t;
  return {{a.min.x * u + b.min.x * t, a.min.y * u + b.min.y * t, a.min.z * u + b.min.z * t},
          {a.max.x * u + b.max.x * t, a.max.y * u + b.max.y * t, a.max.z * u + b.max.z * t}};
}
// The comparisons keep the first operand where the second is not strictly beyond it.
inline float BoxMin(float a, float b) { return b < a ? b : a; }
inline float BoxMax(float a, float b) { return b > a ? b : a; }
inline KtBBox BBoxUnion(const KtBBox& a, const KtBBox& b) {
  return {{BoxMin(a.min.x, b.min.x), BoxMin(a.min.y, b.min.y), BoxMin(a.min.z, b.min.z)},
          {BoxMax(a.max.x, b.max.x), BoxMax(a.max.y, b.max.y), BoxMax(a.max.z, b.max.z)}};
}
inline KtBBox BBoxTriangle(const KtPoint& p0, const KtPoint& p1, const KtPoint& p2) {
  return {
      {BoxMin(BoxMin(p0.x, p1.x), p2.x), BoxMin(BoxMin(p0.y, p1.y), p2.y), BoxMin(BoxMin(p0.z, p1.z), p2.z)},
      {BoxMax(BoxMax(p0.x, p1.x), p2.x), BoxMax(BoxMax(p0.y, p1.y), p2.y), BoxMax(BoxMax(p0.z, p1.z), p2.z)}};
}
// Inclusive on every side.
inline bool BBoxInside(const KtBBox& b, const KtPoint& p) {
  return b.min.x <= p.x && p.x <= b.max.x && b.min.y <= p.y && p.y <= b.max.y && b.min.z <= p.z &&
         p.z <= b.max.z;
}

// The box with min +infinity and max -infinity, which every union and transform keeps empty.
inline constexpr KtBBox kEmptyBBox = {{__builtin_inff(), __builtin_inff(), __builtin_inff()},
                                      {-__builtin_inff(), -__builtin_inff(), -__builtin_inff()}};

inline bool IsEmpty(const KtBBox& b) { return b.min.x > b.max.x || b.min.y > b.max.y || b.min.z > b.max.z; }

// The largest float at or below x and the smallest at or above it: a plane worked out in
// double and rounded outward, so that a box holds what it bounds even where that is smaller
// than the float spacing (a sphere of radius 0.002 at 1e5). A plane that is a float already
// stays as it is.
inline float FloatDown(double x) {
  const float f = float(x);
  return double(f) > x ? __builtin_nextafterf(f, -__builtin_inff()) : f;
}
inline float FloatUp(double x) {
  const float f = float(x);
  return double(f) < x ? __builtin_nextafterf(f, __builtin_inff()) : f;
}

// The slab test of a ray against box within [t0, t1]. On a hit t0 and t1 receive the entry and
// exit distances of the box itself, which the given interval bounds but does not clamp (an
// origin inside the box gives a negative entry). Divides exactly: a reciprocal estimate is too
// coarse for the exit distances of large boxes.
bool BBoxRayIntersect(const KtPoint* origin, const KtVector* dir, const KtBBox* box, float* t0, float* t1);

// Whether the ray meets the box within [tmin, tmax].
inline bool BBoxRayOverlap(const KtPoint* origin, const KtVector* dir, const KtBBox* box, float tmin,
                           float tmax) {
  return BBoxRayIntersect(origin, dir, box, &tmin, &tmax);
}

// The smallest box holding the eight transformed corners of in; m may be null (a copy).
void BBoxTransform(const KtMatrix* m, const KtBBox* in, KtBBox* out);
// The transformed box with its corners worked out in double and rounded outward, so that it
// holds the exact image of the box: the box that accelerators test.
KtBBox BBoxTransformOutward(const KtMatrix m, const KtBBox& in);

}  // namespace kivrel
