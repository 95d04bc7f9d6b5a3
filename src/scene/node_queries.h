// Operations on nodes nested in procedurals and instances, and the removal of one user
// parameter.
#pragma once

#include <cstdint>

#include "ki/params.h"

namespace kivrel {

// The chain through which the tracing services reached a hit object: `parents` holds the
// enclosing procedurals and instances, outermost first.
struct ObjectPath {
  KtNode* object;  // null when there is none
  KtNode** parents;
  uint32_t count;
};

// Removes the node's user parameter at `position`: its value is released, the records behind it
// move forward in order, and the companion positions of indexed parameters follow (-1 when the
// partner was the one removed).
void NodeRemoveUserParam(KtNode* node, uint32_t position);

// The value that parameter `index` of `node` has when written inside `depth` nested
// procedurals (procedurals[depth - 1] the innermost); depth 0 leaves `out` alone. Only common
// parameters are handed down, each found at its own position in every type of the chain. The
// value is read as stored: a MATRIX as the address of the holder's own matrix.
void WriteInheritedParamValue(const KtNode* node, KtNode* const* procedurals, uint32_t depth, uint16_t index,
                              KtParamValue* out);

// A node's own object-to-parent matrix at a time and its inverse: the shapes provide it. Until
// they do, every node stands at the identity.
using ObjectMatrixHook = void (*)(const KtNode* node, KtMatrix* matrix, KtMatrix* inverse, float time);
ObjectMatrixHook& TheObjectMatrixHook();

// The hit object's full matrix at `time` and its inverse: its own matrix first, then each
// enclosing node from the innermost out.
void ComposeObjectMatrixAtTime(const ObjectPath* path, KtMatrix* object_to_world, KtMatrix* world_to_object,
                               float time);

}  // namespace kivrel

namespace kivrel {

// The shader of primitive `prim` of `object` from a "shader" array of shader nodes: the shapes
// know which entry a primitive takes.
using PrimitiveShaderFn = KtNode* (*)(const KtNode* object, const KtArray* shaders, uint32_t prim);

// The shader to run for `prim` of the path's object: that of the outermost enclosing node
// whose "shader" was set on it, else the object's own. A disabled shader gives the default
// shader; none at all the fallback shader, after the error "%s: null shader!" (once a process).
KtNode* FindInheritedShader(const ObjectPath* path, uint32_t prim, PrimitiveShaderFn pick);
// The node's own "shader" array; null for a node without one.
const KtArray* NodeShaderArray(const KtNode* node);
// The shader of an object reached without parents whose instance source does not decide, from
// its own "shader" array, as FindInheritedShader chooses it.
KtNode* OwnShader(const KtNode* object, const KtArray* shaders, uint32_t prim, PrimitiveShaderFn pick);

}  // namespace kivrel
