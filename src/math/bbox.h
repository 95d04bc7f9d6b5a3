// Ray-box slab tests and the transform of a box, beside the inline box functions of the
// public header.
#pragma once

#include "ki/math.h"

namespace kivrel {

// The box with min +infinity and max -infinity, which every union and transform keeps empty.
inline constexpr KtBBox kEmptyBBox = {{__builtin_inff(), __builtin_inff(), __builtin_inff()},
                                      {-__builtin_inff(), -__builtin_inff(), -__builtin_inff()}};

inline bool IsEmpty(const KtBBox& b) { return b.min.x > b.max.x || b.min.y > b.max.y || b.min.z > b.max.z; }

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

}  // namespace kivrel
