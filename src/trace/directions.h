// Mirror and refraction directions, Schlick Fresnel weights, and the environment mappings
// that turn a direction into texture coordinates.
#pragma once

#include "ki/types.h"
#include "math/vector.h"

namespace kivrel {

// The mirror of I about N, kept on N's side of the geometric surface Ng: when the mirror of a
// bumped or smoothed normal dips below the surface, the mirror about Ng is taken instead.
KtVector ReflectSafe(const KtVector& I, const KtVector& N, const KtVector& Ng);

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
