/* Reflectance helpers for shaders: local frames around a normal and the scalar reflectance
 * models. Directions are unit vectors pointing away from the surface. */
#ifndef KI_BSDF_H
#define KI_BSDF_H

#include "ki/types.h"

KI_BEGIN_DECLS

/* An orthonormal tangent pair perpendicular to the unit vector N, built from the axis along
 * which N is smallest; N = (0, 0, 1) gives u = (1, 0, 0), v = (0, 1, 0). */
KI_VISIBLE void KiBuildLocalFrameShirley(KtVector* u, KtVector* v, const KtVector* N);

/* An orthonormal tangent pair around the unit normal N whose first vector is horizontal (no z
 * component): u = (cos phi, -sin phi, 0) for the azimuth phi of N measured from the y axis
 * toward x, and v = N x u. N = (0, 0, +-1) gives u = (1, 0, 0). */
KI_VISIBLE void KiBuildLocalFramePolar(KtVector* u, KtVector* v, const KtVector* N);

/* The Oren-Nayar rough-diffuse reflectance (without the cosine) for light direction L, view
 * direction V and normal N; 1/pi (Lambert) whatever the directions when roughness is 0 or
 * less, 0 for a light below N otherwise. The model's angle sigma is pi times the roughness. */
KI_VISIBLE float KiOrenNayarBRDF(const KtVector* L, const KtVector* V, const KtVector* N, float roughness);

/* The Lommel-Seeliger reflectance (without the cosine), 1/(4 pi (N.L + max(0, N.V))); 0 when
 * that sum is not positive. */
KI_VISIBLE float KiLommelSeeligerBRDF(const KtVector* L, const KtVector* V, const KtVector* N);

/* The Beckmann microfacet reflectance for the directions a and b (light and view, in either
 * order), without cosine and without Fresnel, for roughnesses rx along u and ry along v. The
 * frame is u and v when both are given, else one built around N. The roughness is not clamped:
 * 0 gives 0. */
KI_VISIBLE float KiCookTorranceBRDF(const KtVector* a, const KtVector* b, const KtVector* N,
                                    const KtVector* u, const KtVector* v, float rx, float ry);

KI_END_DECLS

#endif
