// What tracing calls of the shading and sampling services besides the shading-point calls.
#pragma once

#include <cstdint>

#include "accel/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// The shader of an object or of its nearest enclosing node that has one, per primitive; the
// default shader when there is none.
KtNode* FindInheritedShader(const ObjectRef* obj, uint32_t prim);
// Sample i of n in one dimension, stratified across the pixel's samples.
float StratifiedSample1D(const KtShaderGlobals* sg, int i, int n, uint32_t seed, bool decorrelate);
// Sample i of n (the total) from the context's cached two-dimensional pattern.
KtPoint2 PatternSample2D(const KtShaderGlobals* sg, int i, int n, uint32_t seed, bool decorrelate);
// A value in [0, 1) for the pixel (x, y) and the AA sample at (px, py) in it, stratified over
// the spp samples of the pixel and dithered between pixels.
float DitheredPixelSample(int x, int y, uint32_t seed, uint32_t spp, float px, float py);

}  // namespace kivrel
