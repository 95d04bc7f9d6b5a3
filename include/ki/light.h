/* Lights as shaders see them: the method table that every light type fills, the light loop
 * that walks the samples of a shading point, the accessors of a light's common parameters and
 * the lighting integrators. */
#ifndef KI_LIGHT_H
#define KI_LIGHT_H

#include "ki/ray.h"
#include "ki/sampler.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

KI_BEGIN_DECLS

/* Values of a light's "decay_type". */
#define KI_FALLOFF_CONSTANT 0
#define KI_FALLOFF_QUADRATIC 1

/* The operations of a light type, called on many threads at once; none of them may write the
 * light's parameters. Radiance always carries the inverse-square falloff; the light loop
 * removes it again for lights of constant decay. */
typedef struct KtLightMethods {
  /* Readies the light for one shading point; may store a record from the thread's shading
   * pool in *data, which the loop hands to every sample of this point. False: no light here. */
  bool (*prepare)(const KtNode* light, const KtShaderGlobals* sg, void** data);
  /* One sample toward the light for the pair in [0, 1): radiance, unit direction toward the
   * light, distance and density (preset to 1, which a delta light leaves). */
  bool (*sample)(const KtNode* light, const KtShaderGlobals* sg, void* data, KtRGB* radiance, KtVector* dir,
                 float* distance, float* density, KtPoint2 pair);
  /* What the light sends back along a ray that a reflectance model drew: radiance, distance
   * and the density with which sample would have chosen the direction. False on a miss. */
  bool (*evalRay)(const KtNode* light, uint8_t tid, void* data, const KtRay* ray, KtRGB* radiance,
                  float* distance, float* density);
  /* The span [t0, t1] of a ray over which the light can contribute, and a point of the light
   * to sample toward. */
  bool (*volumeSegment)(const KtNode* light, uint8_t tid, const KtPoint* origin, const KtVector* dir,
                        float* t0, float* t1, KtPoint* position, float length, float time);
} KtLightMethods;

/* The light loop: prepare once, then take samples until there are none. The list is built once
 * per shading point and reused while the point, its normals and its trace set stay the same. */
KI_VISIBLE void KiLightsPrepare(KtShaderGlobals* sg);
KI_VISIBLE bool KiLightsGetSample(KtShaderGlobals* sg);
/* The largest mean occlusion over the lights of the point, clamped to [0, 1]. */
KI_VISIBLE KtRGB KiLightsGetShadowMatte(KtShaderGlobals* sg);
/* Makes the next KiLightsPrepare draw a new list. */
KI_VISIBLE void KiLightsResetCache(KtShaderGlobals* sg);

/* A light's common parameters ("color", "affect_diffuse", "diffuse", "sss", ...), for weighting
 * its samples per lobe; black, false or 0 for a null node or one that is not a light. */
KI_VISIBLE KtRGB KiLightGetColor(const KtNode* light);
KI_VISIBLE float KiLightGetIntensity(const KtNode* light); /* intensity x 2^exposure */
KI_VISIBLE bool KiLightGetAffectDiffuse(const KtNode* light);
KI_VISIBLE bool KiLightGetAffectSpecular(const KtNode* light);
KI_VISIBLE float KiLightGetDiffuse(const KtNode* light);
KI_VISIBLE float KiLightGetSpecular(const KtNode* light);
KI_VISIBLE float KiLightGetSSS(const KtNode* light);
KI_VISIBLE float KiLightGetVolume(const KtNode* light);

/* Direct and indirect diffuse light around the unit normal N. */
KI_VISIBLE KtRGB KiDirectDiffuse(const KtVector* N, KtShaderGlobals* sg);
KI_VISIBLE KtRGB KiIndirectDiffuse(const KtVector* N, KtShaderGlobals* sg);
/* The direct diffuse light on a hair fibre at a curves hit, 1/pi^2 of the light arriving across
 * the fibre, from a cache that keeps it per curve at the ends of its segments and interpolates
 * along the hit segment. Each curve is lit once, by the first thread that needs it. Black for a
 * null sg, a context without a curves hit, and inside the cache's own computation. */
KI_VISIBLE KtRGB KiHairDirectDiffuseCache(const KtShaderGlobals* sg);

/* Lighting at a point without a camera ray, on the thread record tid; pid decorrelates the
 * samples of different points. KiRadiance runs shader on the point of object, seen from dir. */
KI_VISIBLE KtRGB KiIrradiance(const KtPoint* P, const KtVector* N, uint8_t tid, uint32_t pid);
KI_VISIBLE KtRGB KiRadiance(const KtPoint* P, const KtVector* dir, const KtVector* N, KtNode* object,
                            uint32_t prim, float u, float v, KtNode* shader, uint8_t tid, uint32_t pid);

/* How much of the cone of half-angle spread around N is blocked between mint and maxt: 0 open,
 * 1 blocked. falloff above 0 weighs hits by exp(-distance x falloff). bent_normal, when given,
 * receives the mean open direction. KiSelfOcclusion lets only the point's own object block. */
KI_VISIBLE KtRGB KiOcclusion(const KtVector* N, const KtVector* Ng, KtShaderGlobals* sg, float mint,
                             float maxt, float spread, float falloff, const KtSampler* sampler,
                             KtVector* bent_normal);
KI_VISIBLE KtRGB KiSelfOcclusion(const KtVector* N, const KtVector* Ng, KtShaderGlobals* sg, float mint,
                                 float maxt, float spread, float falloff, const KtSampler* sampler,
                                 KtVector* bent_normal);

KI_END_DECLS

#endif
