// A direction with its screen-space differentials, mirrored or refracted through a surface
// whose normal also changes across the screen.
#pragma once

#include "ki/types.h"

namespace kivrel {

struct RayDifferential {
  KtVector dir;
  KtVector dDdx, dDdy;  // change of dir per screen step in x and in y
};

// The mirror of in about n: R = I - 2 (I.n) n, differentiated with n's derivatives dndx, dndy.
RayDifferential ReflectRayDifferentials(const KtVector& n, const RayDifferential& in, const KtVector& dndx,
                                        const KtVector& dndy);

// Snell refraction of in through n for the index ratio eta (n facing the incoming side). eta
// exactly 1 copies the input. On total internal reflection *out holds the mirror direction
// and its differentials and the result is false.
bool RefractRayDifferentials(RayDifferential* out, const KtVector& n, const RayDifferential& in,
                             const KtVector& dndx, const KtVector& dndy, float eta);

}  // namespace kivrel
