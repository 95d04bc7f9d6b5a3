// The volume segments of a shadow ray, and the services of shading and sampling they use.
#pragma once

#include <cstdint>

#include "accel/hit_list.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"

namespace kivrel {

// Folds the volumes of the list into the volume opacity vo; false when they block the path.
bool ShadowThroughVolumes(const KtRay* ray, HitList* list, KtRGB* vo);

// The shader of an object or of its nearest enclosing node that has one, per primitive; the
// default shader when there is none.
KtNode* FindInheritedShader(const ObjectRef* obj, uint32_t prim);
// Sample i of n in one dimension, stratified across the pixel's samples.
float StratifiedSample1D(const KtShaderGlobals* sg, int i, int n, uint32_t seed, bool decorrelate);

}  // namespace kivrel
