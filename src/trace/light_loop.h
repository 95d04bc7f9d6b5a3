// What the light loop and the integrators share: the finishing of a raw light sample, the hit
// data that they need before they can keep any state, and the ray of one sampled direction.
#pragma once

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/trace.h"
#include "math/ray_differentials.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"

namespace kivrel {

// The context's hit data, made from the thread's sample pool when the context has none (a
// context from KiShaderGlobals, a probe, a texel context); null when the thread has no pool.
HitData* LightingHitData(KtShaderGlobals* sg);

// Turns the radiance a light's sample or evalRay wrote into what shading uses: the inverse
// square removed again for constant decay, the "indirect" factor past a diffuse bounce, then
// the filters and the shadow.
void FinishLightSample(KtNode* light, const LightData* data, KtShaderGlobals* sg, float density);

// Rays that integrators make along sampled directions reach this far.
inline constexpr double kIntegratorRayLength = 1e12;

// Traces the ray along a direction that a reflectance object drew, with its differentials.
inline KtTraceResult TraceSampledDirection(KtRay* ray, const RayDifferential& wi) {
  ray->dir = wi.dir;
  ray->dDdx = wi.dDdx;
  ray->dDdy = wi.dDdy;
  ray->maxdist = kIntegratorRayLength;
  KtTraceResult result;
  KiTrace(ray, &result);
  return result;
}

}  // namespace kivrel
