// Node types (node entries) and the table of the session that holds them. Nodes refer to
// their entry by index; an entry keeps its address for the life of the session, so a pointer
// taken before other types are installed stays valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ki/node_entry.h"

namespace kivrel {
class SimpleHash;

// The common parameters of every kind, in declaration order. A type finds the index of each
// in its own table (CommonParamIndex), since a type that declares one itself keeps it among
// its own parameters.
enum class CommonParam : uint8_t {
  // shapes
  kVisibility,
  kSidedness,
  kReceiveShadows,
  kSelfShadows,
  kInvertNormals,
  kRayBias,
  kShapeMatrix,
  kShader,
  kOpaque,
  kMatte,
  kUseLightGroup,
  kLightGroup,
  kUseShadowGroup,
  kShadowGroup,
  kTraceSets,
  kTransformTimeSamples,
  kDeformTimeSamples,
  kId,
  kShapeCount,
};
constexpr int kMaxCommonParams = 22;  // lights have the most
constexpr uint16_t kNoParam = 0xffff;
// The light head that the common light update fills: the parameters and what it derives.
constexpr int kLightHeadSize = 168;

}  // namespace kivrel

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
  bool light_head;                 // a light type whose block starts with the full light head
  bool builtin;                    // installed from the session's own table of types
  const KtCommonMethods* cmethods;
  const void* tmethods;
  uint32_t nparams;
  KtParamEntry* params;
  KtMetaDataStore* metadata;

  // The entry's own slot in the table.
  uint32_t index;
  // Bytes of a node's value block: struct_size, or one slot a parameter.
  uint32_t value_bytes;
  // The index of each common parameter of the kind (in the kind's declaration order), or
  // kNoParam past the kind's list.
  uint16_t common_index[kivrel::kMaxCommonParams];

  int outputType() const { return output_type; }
  const KtParamEntry* param(uint32_t i) const { return i < nparams ? &params[i] : nullptr; }
};

namespace kivrel {

constexpr uint32_t kNoNodeEntry = ~0u;

// The table exists from session begin to session end.
void NodeEntryTableCreate();
// Releases every entry and frees the table; the entry records go with it.
void NodeEntryTableDestroy();

// The table's slots by index; it grows only while types are installed, never during a render.
struct NodeEntryTable {
  std::vector<std::unique_ptr<KtNodeEntry>> slots;
};
inline NodeEntryTable* g_node_entry_table = nullptr;

// The entry at an index (free slots have type 0); null past the end or without a table.
// Inline: every look at a node's type comes through here, on the paths of every sample.
inline KtNodeEntry* NodeEntryAt(uint32_t index) {
  const NodeEntryTable* table = g_node_entry_table;
  return table && index < table->slots.size() ? table->slots[index].get() : nullptr;
}
// The number of slots, free ones included.
uint32_t NodeEntrySlotCount();
// The number of installed types.
uint32_t CountNodeEntries();
// The live nodes of the installed type of that name; 0 when none is installed.
uint32_t NodeEntryCount(const char* name);
// The index of the installed entry of that name or synonym, or kNoNodeEntry. *by_synonym, when
// given, tells whether the name was the entry's "_synonym".
uint32_t FindNodeEntryIndex(KtString name, bool* by_synonym = nullptr);
// The declaration of that name or parameter synonym, or null.
const KtParamEntry* NodeEntryFindParam(const KtNodeEntry* entry, KtString name);
// The declaration of a common parameter of the entry's kind, or null.
const KtParamEntry* CommonParamEntry(const KtNodeEntry* entry, int common);
// Which common parameter of its kind declaration i is, or -1.
int CommonParamOf(const KtNodeEntry* entry, uint32_t i);

// The core of KiNodeEntryInstall and of the built-in installer. False when the type was
// refused (the reason is logged).
bool InstallNodeEntry(int type, uint8_t output_type, const char* name, const char* filename,
                      const KtNodeMethods* methods, const char* version);
// Frees what the entry owns and marks its slot free; a free slot is left alone.
void ReleaseNodeEntry(KtNodeEntry* entry);

// The entry of nodes that are created large enough to become another type in place (a
// "nurbs" node becomes a "polymesh"), or null.
KtNodeEntry* NodeEntryConversionTarget(const KtNodeEntry* entry);

// Whether a parameter of that name may be declared into the list (logs why not).
bool CheckParamDeclaration(KtList* params, const char* name);
// A new declaration with the interned name, the 16 default bytes and the value position; the
// caller records an enumeration or an array's element type afterwards.
KtParamEntry* MakeParamEntry(const char* name, uint16_t type, uint16_t index,
                             const KtParamValue* default_value, int offset);

}  // namespace kivrel
