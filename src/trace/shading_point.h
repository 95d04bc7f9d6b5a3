// Shading contexts: made from a hit, from a ray that left the scene, or for a point on a
// surface; and the shaders run on them.
#pragma once

#include <cstdint>

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

struct HitEntry;
struct MemPool;
struct ObjectRef;

// A ray context for a ray without a surface (the background, a volume stretch).
void ShaderGlobalsFromRay(KtShaderGlobals* sg, const KtRay* ray);
// Gives the context a fresh hit data record from its thread's sample pool.
void ShaderGlobalsEnsureHitData(KtShaderGlobals* sg);
// Fills the context for a hit; with keep_hit_data the context's hit data is reused.
void HitBuildShadingPoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, bool keep_hit_data);
// The same with the hit data, the user-data record and the filtered light list taken from
// `pool`: a probe that gives its sample pool back keeps its context in the shading pool.
void HitBuildShadingPoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, bool keep_hit_data,
                          MemPool* pool);
// The lights that may reach a surface context's point: its object's light group, else those of
// the universe's light tree whose boxes hold the point, else all lights; a group or all lights
// are filtered by their boxes when they number two or more. A list made here comes from `pool`
// (the thread's sample pool in the first form).
void ShadingPointLightList(KtShaderGlobals* sg);
void ShadingPointLightList(KtShaderGlobals* sg, MemPool* pool);
// Puts lights in the order they were made, the order of the universe's node list.
void SortByCreation(KtNode** lights, int32_t count);
// Fills the context for a point on a surface, looked at along its normal.
void ShaderGlobalsAtSurfacePoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, float area);
// Runs the hit's shader; its output as a colour.
KtRGBA ShadeHit(KtShaderGlobals* sg);
// Runs the options' atmosphere shader for one stretch of a ray context.
void ShadeAtmosphere(KtShaderGlobals* sg, KtRGB* color, KtRGB* opacity, float* alpha);

}  // namespace kivrel

namespace kivrel {

// The shader of primitive `prim` from a shape's "shader" array: the single entry, or the one
// that the shape's shader index selects; the fallback shader for an index past the array.
KtNode* ShaderForPrimitive(const KtNode* object, const KtArray* shaders, uint32_t prim);
// The shader that the referenced object inherits along its chain for `prim`.
KtNode* FindInheritedShader(const ObjectRef* ref, uint32_t prim);
// The `id` of the context's object, a shape, as the chain it was reached through gives it.
int32_t HitObjectId(const KtShaderGlobals* sg);

}  // namespace kivrel
