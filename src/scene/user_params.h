// User parameters of a node: declaration, lookup (through an instance's source too),
// disabling, removal, copying and freeing. Values are written and read by the parameter
// value calls, which fall back on NodeFindUserParam for a name that no declaration takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ki/user_params.h"

namespace kivrel {

// The first enabled user parameter of that name on the node, else on its instance source
// (recursively); null for a null name.
KtUserParamEntry* NodeFindUserParam(const KtNode* node, const KtString& name);

// The name of the index array that pairs with an indexed parameter of that name.
KtString IndexedCompanionName(const KtString& name);

// The type that set and get calls see: ARRAY for the array categories and for ARRAY itself.
inline uint8_t UserParamEffectiveType(const KtUserParamEntry* entry) {
  return entry->category > KI_USERDEF_CONSTANT ? uint8_t(KI_TYPE_ARRAY) : entry->type;
}
// Whether the value is a KtArray that the node owns.
inline bool UserParamHoldsArray(const KtUserParamEntry* entry) {
  return UserParamEffectiveType(entry) == KI_TYPE_ARRAY;
}

// The core of KiNodeDeclare: checks the name and the declaration text, then adds the record
// (and the companion of an indexed parameter). False after the stated message.
bool NodeDeclareUserParam(KtNode* node, const KtString& name, const char* declaration);
// Appends a copy of the record, owned by the node, with its initial value (the empty
// string, the identity matrix, zero, or no array). False for a null record, a full node or
// a failed allocation.
bool NodeAddUserParam(KtNode* node, const KtUserParamEntry* record);
// Disables record i: an ARRAY is emptied, the array of the other array categories freed, a
// string emptied, a matrix freed; it keeps its place with category 0 and the empty name.
void NodeDisableUserParam(KtNode* node, uint32_t i);
// Removes record i and releases its value; the later records move forward and the indices
// that pair indexed parameters with their companions follow them (-1 for a removed partner).
void NodeRemoveUserParam(KtNode* node, uint32_t i);
// Frees every record and its value; the node is left without user parameters.
void NodeFreeUserParams(KtNode* node);
// Replaces dst's user parameters by deep copies of src's, and of those that src reads through
// its instance sources (arrays and matrices copied, strings shared), so that dst owns all it
// sees; false, with dst left without user parameters, when memory runs out.
bool NodeCopyUserParams(KtNode* dst, const KtNode* src);
// Bytes held by the node's records and their arrays and matrices, for the memory statistics.
size_t NodeUserParamBytes(const KtNode* node);

}  // namespace kivrel
