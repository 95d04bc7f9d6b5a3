// The one accessor of a parameter's storage in a node's value block. A node type with a
// value structure keeps each value at its declared offset in its natural width (BYTE, BOOL
// and ENUM one byte, a MATRIX 64 bytes in place) and a packed boolean as bits of a 16-bit
// flag word; a type without one keeps a 16-byte slot per parameter, where a MATRIX is a
// pointer to a block that the node owns. Defaults, set and get, copies and the scene writer
// all go through here.
#pragma once

#include <cstdint>
#include <cstring>

#include "ki/memory.h"
#include "scene/node.h"
#include "scene/node_entry.h"

namespace kivrel {

using MatrixRows = float (*)[4];

inline void* ParamAddress(const KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p) {
  auto* base = static_cast<uint8_t*>(node->values);
  return entry->struct_size ? base + p->offset : base + sizeof(KtParamValue) * p->index;
}

// The 8-byte values (STRING, POINTER, NODE, ARRAY) sit alike in both layouts.
inline KtArray*& ParamArray(const KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p) {
  return *static_cast<KtArray**>(ParamAddress(node, entry, p));
}
inline KtString& ParamString(const KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p) {
  return *static_cast<KtString*>(ParamAddress(node, entry, p));
}

// The node's own matrix of a MATRIX parameter: the field itself, or the slot's block (made
// when allocate asks for it; null when it is missing or cannot be made).
MatrixRows ParamMatrix(KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p, bool allocate);
// Frees a slot's matrix block; in a structure there is nothing to free.
void ParamFreeMatrix(KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p);

// Reads the value as its declared type: an ENUM as its INT index, a packed boolean as a BOOL,
// a MATRIX as the address of the node's own matrix (null for a slot without a block).
KtParamValue ParamRead(const KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p);
// Writes a value of the declared type in the parameter's own width; a packed boolean changes
// its bit alone. A MATRIX is copied from value.pMTX (a null source leaves it). False when a
// slot's matrix block cannot be made.
bool ParamWrite(KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p, const KtParamValue& value);

}  // namespace kivrel

namespace kivrel {

// Arrays shared between an instance and its source (those marked "_skip_copy_on_instance")
// have several holders. ParamShareArray counts one more holder; ParamReleaseArray lets one
// go and destroys the array with its last holder. Every release of a parameter's array goes
// through ParamReleaseArray, so a shared array is freed exactly once.
void ParamShareArray(KtArray* array);
void ParamReleaseArray(KtArray* array);

}  // namespace kivrel
