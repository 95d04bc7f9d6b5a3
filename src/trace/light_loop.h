// What the light loop and the light-sample evaluation share: the finishing of a raw light
// sample, and the hit data that both need before they can keep any state.
#pragma once

#include "ki/shader_globals.h"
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

}  // namespace kivrel
