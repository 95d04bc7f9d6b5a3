/* Reflectance helpers for shaders: local frames around a normal. */
#ifndef KI_BSDF_H
#define KI_BSDF_H

#include "ki/types.h"

KI_BEGIN_DECLS

/* An orthonormal tangent pair around the unit normal N whose first vector is horizontal (no z
 * component): u = (cos phi, -sin phi, 0) for the azimuth phi of N measured from the y axis
 * toward x, and v = N x u. N = (0, 0, +-1) gives u = (1, 0, 0). */
KI_VISIBLE void KiBuildLocalFramePolar(KtVector* u, KtVector* v, const KtVector* N);

KI_END_DECLS

#endif
