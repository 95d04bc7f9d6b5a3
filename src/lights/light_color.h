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

// Whether parameter `index` of the light is linked, as a whole or per channel.
bool LightParamLinked(const KtNode* light, uint32_t index);

// The light's colour parameter `index` at the context: the linked shaders' output as RGB, the
// channels that are not linked keeping own.
KtRGB EvalLightColor(const KtNode* light, uint32_t index, KtShaderGlobals* sg, KtRGB own);

}  // namespace kivrel
