// Extra texture coordinate sets of meshes: POINT2 user data of any category, read at the three
// corners of the hit triangle so that a texture shader can interpolate them.
#pragma once

#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// The corner coordinates of the hit triangle in the set `name` (the mesh's own uvs for an empty
// name); false when the hit is not on a mesh or the set cannot be read, and uv may then be
// partly written.
bool ShaderGlobalsGetUVSet(const KtShaderGlobals* sg, const KtString& name, KtPoint2 uv[3]);

}  // namespace kivrel
