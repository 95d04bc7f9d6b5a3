// What the built-in shaders share: the opacity every surface shader starts with, and the
// tests that end an evaluation early.
#pragma once

#include <cmath>

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "trace/shader_eval.h"

namespace kivrel {

// A channel above 0 is kept up to 1; 0, a negative value or NaN becomes 0.
inline float ClampOpacity(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }

// Reads and clamps the opacity input and writes it as the output opacity.
inline KtRGB OpacityPrologue(KtShaderGlobals* sg, const KtNode* node, int index) {
  const KtRGB o = EvalOpacity(sg, node, index);
  sg->out_opacity = {ClampOpacity(o.r), ClampOpacity(o.g), ClampOpacity(o.b)};
  return sg->out_opacity;
}

inline bool IsShadowRay(const KtShaderGlobals* sg) { return sg->ray_type & KI_RAY_SHADOW; }

// Every channel below 1e-4 in magnitude: nothing worth shading.
inline bool Negligible(const KtRGB& c) {
  return std::fabs(c.r) < 1e-4f && std::fabs(c.g) < 1e-4f && std::fabs(c.b) < 1e-4f;
}

}  // namespace kivrel
