/* Direction helpers for shaders: mirror and refraction directions, Schlick Fresnel weights,
 * the facing of normals, and the environment mappings that turn a unit direction into
 * texture coordinates (mirrored ball, angular map, latitude-longitude, vertical-cross cube
 * map), each with a twin that also gives the screen derivatives of the coordinates. */
#ifndef KI_SHADING_H
#define KI_SHADING_H

#include "ki/types.h"

KI_BEGIN_DECLS

/* R = I - 2 (I.N) N. */
KI_VISIBLE void KiReflect(const KtVector* I, const KtVector* N, KtVector* R);
/* The mirror of I about N, or about the geometric normal Ng when the first would leave N's
 * side of the surface. */
KI_VISIBLE void KiReflectSafe(const KtVector* I, const KtVector* N, const KtVector* Ng, KtVector* R);
/* The refraction of I through N (facing the side I comes from) from index n1 to n2; equal
 * indices or n2 = 0 give T = I. False on total internal reflection, which leaves T as it was. */
KI_VISIBLE bool KiRefract(const KtVector* I, const KtVector* N, KtVector* T, float n1, float n2);
/* Schlick's weight for the normal-incidence reflectance; 1 when I does not come towards N. */
KI_VISIBLE float KiFresnelWeight(KtVector N, KtVector I, float reflectance);
/* The same per channel; white when I does not come towards N. */
KI_VISIBLE void KiFresnelWeightRGB(const KtVector* N, const KtVector* I, const KtRGB* reflectance,
                                   KtRGB* out);
/* Negates N when it points along I. */
KI_VISIBLE void KiFaceForward(KtVector* N, KtVector I);

/* The mappings. The twins write the four derivatives only when dDdx is given (and then read
 * dDdy too), except the cube map's, which needs both and always writes all six outputs. */
KI_VISIBLE void KiMappingMirroredBall(const KtVector* dir, float* u, float* v);
KI_VISIBLE void KiMappingMirroredBallDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy,
                                            float* u, float* v, float* dudx, float* dudy, float* dvdx,
                                            float* dvdy);
KI_VISIBLE void KiMappingAngularMap(const KtVector* dir, float* u, float* v);
KI_VISIBLE void KiMappingAngularMapDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy,
                                          float* u, float* v, float* dudx, float* dudy, float* dvdx,
                                          float* dvdy);
KI_VISIBLE void KiMappingLatLong(const KtVector* dir, float* u, float* v);
KI_VISIBLE void KiMappingLatLongDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy,
                                       float* u, float* v, float* dudx, float* dudy, float* dvdx,
                                       float* dvdy);
KI_VISIBLE void KiMappingCubicMap(const KtVector* dir, float* u, float* v);
KI_VISIBLE void KiMappingCubicMapDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy,
                                        float* u, float* v, float* dudx, float* dudy, float* dvdx,
                                        float* dvdy);

KI_END_DECLS

#endif
