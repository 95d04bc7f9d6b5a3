// Node types (node entries) and the table of the session that holds them. Nodes refer to
// their entry by index; an entry keeps its address for the life of the session, so a pointer
// taken before other types are installed stays valid.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki/node_entry.h"

namespace kivrel {
class SimpleHash;
}

struct KtNodeEntry {
  std::atomic<uint32_t> count;  // live nodes of this entry
  uint16_t m_poffset1;          // index of the first common parameter
  uint16_t m_poffset2;          // index of "name", the last parameter
  int16_t type;                 // KI_NODE_*; 0 marks a free slot
  uint8_t output_type;          // KI_TYPE_* of a shader's output; KI_TYPE_NONE for none
  KtString name;
  KtString filename;  // null for built-in types
  KtString version;
  kivrel::SimpleHash* param_hash;  // only with 11 parameters or more
  uint32_t struct_size;            // 0: every value takes a 16-byte slot
  const KtCommonMethods* cmethods;
  const void* tmethods;
  uint32_t nparams;
  KtParamEntry* params;
  KtMetaDataStore* metadata;
};

namespace kivrel {

constexpr uint32_t kNoNodeEntry = ~0u;

// The installed entry at an index (free slots have type 0); null past the end.
KtNodeEntry* NodeEntryAt(uint32_t index);
// The number of slots, free ones included.
uint32_t NodeEntrySlotCount();
// The index of the installed entry of that name or synonym, or kNoNodeEntry.
uint32_t FindNodeEntryIndex(KtString name);
// The declaration of that name or parameter synonym, or null.
const KtParamEntry* NodeEntryFindParam(const KtNodeEntry* entry, KtString name);

// Whether a parameter of that name may be declared into the list (logs why not).
bool CheckParamDeclaration(KtList* params, const char* name);
// A new declaration with the interned name, the 16 default bytes and the value position; the
// caller records an enumeration or an array's element type afterwards.
KtParamEntry* MakeParamEntry(const char* name, uint16_t type, uint16_t index,
                             const KtParamValue* default_value, int offset);

}  // namespace kivrel
