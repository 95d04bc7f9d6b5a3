// What the built-in shaders share: the opacity every surface shader starts with, and the
// tests that end an evaluation early.
#pragma once

#include <cmath>

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/shader_globals_queries.h"
#include "scene/options.h"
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

// With the options' fast opacity, the stochastic all-or-nothing decision on the prologue's
// opacity: true when the surface is to be skipped; otherwise o becomes what the decision left
// as the output opacity.
inline bool FastOpacitySkips(KtShaderGlobals* sg, KtRGB* o) {
  if (!g_options || !g_options->enable_fast_opacity) return false;
  if (KiShaderGlobalsApplyOpacity(sg, *o)) return true;
  *o = sg->out_opacity;
  return false;
}

inline bool IsShadowRay(const KtShaderGlobals* sg) { return sg->ray_type & KI_RAY_SHADOW; }

// Every channel below 1e-4 in magnitude: nothing worth shading.
inline bool Negligible(const KtRGB& c) {
  return std::fabs(c.r) < 1e-4f && std::fabs(c.g) < 1e-4f && std::fabs(c.b) < 1e-4f;
}

}  // namespace kivrel
