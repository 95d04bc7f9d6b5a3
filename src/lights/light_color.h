// The colour of a textured light: a shading context for a point of the light itself (no hit,
// no object, no lights of its own) and the evaluation of the light's "color" through its link.
#pragma once

#include <cstdint>

#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// Clears the context and sets what every light texel shares: identity matrices, hemisphere
// lighting, white opacity, the thread and the context kind.
void LightTexelContext(KtShaderGlobals* sg, uint8_t tid, uint8_t context_kind);

// The light's colour parameter `index` at the context: the linked shaders' output as RGB, the
// channels that are not linked keeping own. A light keeps its values in its own structure, so
// own stands in for the parameter's value, which the shader slots of the generic readers do
// not hold for it.
KtRGB EvalLightColor(const KtNode* light, uint32_t index, KtShaderGlobals* sg, KtRGB own);

}  // namespace kivrel
