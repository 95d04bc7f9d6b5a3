// What tracing calls of the shading services besides the shading-point calls.
#pragma once

#include <cstdint>

#include "accel/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// The shader of an object or of its nearest enclosing node that has one, per primitive; the
// default shader when there is none.
KtNode* FindInheritedShader(const ObjectRef* obj, uint32_t prim);

}  // namespace kivrel
