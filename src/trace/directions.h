// Mirror and refraction directions, Schlick Fresnel weights, and the environment mappings
// that turn a direction into texture coordinates.
#pragma once

#include "ki/types.h"
#include "math/vector.h"

namespace kivrel {

// The mirror of I about N, kept on N's side of the geometric surface Ng: when the mirror of a
// bumped or smoothed normal dips below the surface, the mirror about Ng is taken instead.
KtVector ReflectSafe(const KtVector& I, const KtVector& N, const KtVector& Ng);

// Schlick's approximation for the reflectance f0 at normal incidence, where d is the cosine
// between the normal and the ray (negative toward the viewer); 1 when the ray does not come
// towards the normal.
inline float SchlickWeight(float d, float f0) {
  if (d >= 0.0f) return 1.0f;
  const float t = 1.0f + d, t2 = t * t;
  return f0 + (1.0f - f0) * (t2 * t2 * t);
}

// Texture coordinates of a direction, with their screen derivatives when dDdx and dDdy are
// given (both or neither).
struct MappedUV {
  float u, v;
  float dudx, dudy, dvdx, dvdy;
};
MappedUV MapMirroredBall(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy);
MappedUV MapAngular(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy);
MappedUV MapLatLong(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy);
MappedUV MapCubic(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy);

}  // namespace kivrel
