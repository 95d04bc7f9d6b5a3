// Two services the shapes offer the rest of the renderer: the check of a box given ahead of
// time against the box the geometry really fills, and the shader of a hit primitive.
#pragma once

#include <cstdint>

#include "ki/types.h"

struct KtNode;
struct KtArray;

namespace kivrel {

// Compares the given box with the actual one, warns when it is too small or wastefully large
// (unless silent) and counts a very poor one. Returns the recommended padding for the tag
// "disp", 0 for any other tag.
float CheckBoundsEfficiency(KtString tag, const char* name, const KtBBox* given, const KtBBox* actual,
                            bool silent, float padding);

// The shader of a hit primitive from the node's "shader" list: the only one, or the one the
// type's shader index names; "ki_bad_shader" for an index past the list. Null for no list.
KtNode* ShaderForPrimitive(const KtNode* node, const KtArray* shaders, uint32_t prim);

// What a type's shader index gives when the shape keeps no index bytes.
constexpr uint32_t kNoShaderIndices = 0xFFFFFFFFu;

}  // namespace kivrel
