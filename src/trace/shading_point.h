// Shading contexts: made from a hit, from a ray that left the scene, or for a point on a
// surface; and the shaders run on them.
#pragma once

#include <cstdint>

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

struct HitEntry;

// A ray context for a ray without a surface (the background, a volume stretch).
void ShaderGlobalsFromRay(KtShaderGlobals* sg, const KtRay* ray);
// Gives the context a fresh hit data record from its thread's sample pool.
void ShaderGlobalsEnsureHitData(KtShaderGlobals* sg);
// Fills the context for a hit; with keep_hit_data the context's hit data is reused.
void HitBuildShadingPoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, bool keep_hit_data);
// The lights that may reach a surface context's point.
void ShadingPointLightList(KtShaderGlobals* sg);
// Fills the context for a point on a surface, looked at along its normal.
void ShaderGlobalsAtSurfacePoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, float area);
// Runs the hit's shader; its output as a colour.
KtRGBA ShadeHit(KtShaderGlobals* sg);
// Runs the options' atmosphere shader for one stretch of a ray context.
void ShadeAtmosphere(KtShaderGlobals* sg, KtRGB* color, KtRGB* opacity, float* alpha);
// Runs a shader node on a context: waits until it is ready, counts the call, runs its
// "@before" shader first; the result is in the context's out.
void EvaluateShaderNode(KtNode* node, KtShaderGlobals* sg);

}  // namespace kivrel
