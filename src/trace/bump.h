// Bump mapping: the perturbed normal of a height or displacement function evaluated around the
// shading point. The exported call passes a shader's height function; the automatic bump of
// displaced meshes passes their displacement in object space.
#pragma once

#include "ki/shader_globals_queries.h"
#include "ki/types.h"

namespace kivrel {

// The displacement vector at the point of sg.
typedef KtVector (*BumpVectorFunc)(KtShaderGlobals* sg, void* data);

// The bumped unit normal from `height` when given, else from `vector`; sg's normal when no bump
// can be computed (degenerate derivatives or result, "ignore_bump", no function). object_space:
// the surface derivatives and the displacement are object-space quantities; use_reference:
// mesh points are located on the mesh's reference positions when it has them. The context is
// not changed; the three evaluations run on copies of it.
KtVector EvaluateBump(KtShaderGlobals* sg, KtBumpHeightFunc height, BumpVectorFunc vector, void* data,
                      bool object_space, bool use_reference);

// Replaces a and b by their directions in the tangent plane of the unit normal N, lengthened to
// |v|^2 / |v_t| (v_t the tangent part); a vector parallel to N becomes non-finite, and a zero
// vector stays zero.
void ProjectDerivativesToTangentPlane(const KtVector* N, KtVector* a, KtVector* b);

}  // namespace kivrel
