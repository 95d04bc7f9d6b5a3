// What the shading services share about contexts: the reset every made context starts from,
// the hit data set-up, and the light list of a context without a surface.
#pragma once

#include <cstdint>

#include "context/render_context.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"

namespace kivrel {

struct MemPool;

// Every field zero, identity matrices, hemisphere lighting on, a surface kind, white opacity.
void ShaderGlobalsReset(KtShaderGlobals* sg);
// Clears a hit data record taken from `pool`, gives it the context's object alone, and
// inherits the path state of the parent context; the context then points at it.
void SetUpHitData(KtShaderGlobals* sg, HitData* hd, MemPool* pool);
// What every context made for a ray takes from it: pixel, sample, ray type, bounce counts, time,
// thread, context data and the parent context.
void CopyRayToContext(KtShaderGlobals* sg, const KtRay* ray);
// Every light of the scene, or none with "ignore_lights".
void AllLights(KtShaderGlobals* sg);

// A context's surface coordinates and their screen derivatives, saved around code that shades
// the point in coordinates of its own (light filters, projected slides) and put back after.
struct SurfaceCoords {
  float u, v, du_dx, du_dy, dv_dx, dv_dy;

  static SurfaceCoords Of(const KtShaderGlobals* sg) {
    return {sg->u, sg->v, sg->du_dx, sg->du_dy, sg->dv_dx, sg->dv_dy};
  }
  void restore(KtShaderGlobals* sg) const {
    sg->u = u, sg->v = v, sg->du_dx = du_dx, sg->du_dy = du_dy, sg->dv_dx = dv_dx, sg->dv_dy = dv_dy;
  }
};

}  // namespace kivrel
