// User parameters: the records of parameters declared on one node.
#include "scene/user_params.h"

#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ascii.h"
#include "core/call_gate.h"
#include "core/memory.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/array.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_types.h"
#include "scene/value_calls.h"

namespace kivrel {
namespace {

// m_num_user_entries is 16 bits wide.
constexpr uint32_t kMaxUserParams = std::numeric_limits<uint16_t>::max();
constexpr uint8_t kNoType = KI_TYPE_NONE;

// Records are kept in a block of a power of two of them, so that declaring many on one
// node does not copy the array each time. The block never shrinks while it holds records.
uint32_t RecordCapacity(uint32_t count) { return std::bit_ceil(count); }

// Letters, digits and ( ) - . / : _ |, not starting with "-" or a digit. Tested in ASCII,
// so the host's locale cannot widen the set.
bool IsUserParamNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its set, so a '\0' passed here would count as
  // allowed. ValidUserParamName ends its loop before that character.
  return std::strchr("()-./:_|", c) != nullptr;
}

bool ValidUserParamName(const char* name) {
  if (*name == '\0' || *name == '-' || (*name >= '0' && *name <= '9')) return false;
  for (const char* c = name; *c; ++c)
    if (!IsUserParamNameChar(*c)) return false;
  return true;
}

// The parameters of the node's type come first, then the user parameters, including those read
// through instance sources. An instance therefore cannot declare a name that it already sees on
// its source. Disabled records do not block a name, because the lookup passes over them.
bool NameInUse(const KtNode* node, const KtString& name) {
  const KtNodeEntry* entry = NodeEntryAt(node->entry_index);
  if (entry && NodeEntryFindParam(entry, name)) return true;
  return NodeFindUserParam(node, name) != nullptr;
}

uint8_t CategoryFromWord(const char* word) {
  // The words stand in the order of the category constants, since the result is
  // KI_USERDEF_CONSTANT plus the position: "varying" at position 2 gives KI_USERDEF_VARYING.
  // Reordering the list would change the meaning of declarations.
  static const char* const kWords[] = {"constant", "uniform", "varying", "indexed"};
  for (uint8_t i = 0; i < 4; ++i)
    if (EqualsIgnoringCase(word, kWords[i])) return uint8_t(KI_USERDEF_CONSTANT + i);
  return KI_USERDEF_UNDEFINED;
}

// The defaults stand for a word that was not recognised or not given; array_type is filled in for
// the type ARRAY alone.
struct Declaration {
  uint8_t category = KI_USERDEF_UNDEFINED;
  uint8_t type = kNoType;
  uint8_t array_type = kNoType;
};

// Splits "category type [element type]" at blanks and reads the words; false after the
// message of the first fault. Extra words are reported and ignored.
bool ParseDeclaration(const char* name, const char* text, Declaration* out) {
  // strtok_r writes into the text it splits, so the work is done on a copy. Text beyond 4095 bytes
  // is cut off, and the last byte is set by hand because strncpy adds no terminator when it fills
  // its space.
  char copy[4096];
  std::strncpy(copy, text, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';
  char* words[4] = {};
  int count = 0;
  char* save = nullptr;
  for (char* w = strtok_r(copy, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
    // A declaration uses three words at most; the fourth slot exists so that a surplus word can be
    // noticed. Words after the fourth are not read.
    if (count == 4) break;
    words[count++] = w;
  }
  if (count < 2) {
    KiMsgError("%s: poorly typed user-define -- too few parameters: %s", name, text);
    return false;
  }
  out->category = CategoryFromWord(words[0]);
  out->type = uint8_t(ParamTypeFromName(words[1]));
  // Counts the words the declaration needs: two, or three for an array. With three words and a
  // type other than ARRAY, count 3 exceeds used 2, so the surplus is reported, yet parsing goes on
  // and can still succeed.
  int used = 2;
  if (out->type == KI_TYPE_ARRAY) {
    if (count < 3) {
      KiMsgError("%s: missing array type! %s", name, text);
      return false;
    }
    out->array_type = uint8_t(ParamTypeFromName(words[2]));
    used = 3;
  }
  if (count > used) KiMsgError("%s: poorly typed user-define -- too many parameters: %s", name, text);
  if (out->category == KI_USERDEF_UNDEFINED) {
    KiMsgError("%s: poorly typed user-defined var -- bad class: %s", name, text);
    return false;
  }
  if (out->type == kNoType) {
    KiMsgError("%s: poorly typed user-defined var -- bad type: %s", name, text);
    return false;
  }
  return true;
}

// Varying and indexed data follow the vertices of the object itself, which an instance
// does not have.
bool IsInstance(const KtNode* node) {
  // Until the node is initialized, the name of its entry decides; from then on a nonzero
  // instance_source does. An entry index that leads to no entry counts as not being an instance.
  if (node->state.load(std::memory_order_acquire) < uint8_t(NodeState::kInitialized)) {
    const KtNodeEntry* entry = NodeEntryAt(node->entry_index);
    return entry && entry->name == ks::ginstance;
  }
  return node->instance_source != 0;
}

// "uvlist" pairs with "uvidxs"; any other name gets "idxs" appended.
KtString CompanionName(const KtString& name) {
  std::string_view text(name.c_str());
  constexpr std::string_view kList = "list";
  std::string companion(text);
  // The strict comparison keeps a name that is just "list" whole, giving "listidxs" rather than a
  // bare "idxs". For "uvlist", size 6 is cut to 2 and the result is "uvidxs".
  if (text.size() > kList.size() && text.ends_with(kList)) companion.resize(text.size() - kList.size());
  companion += "idxs";
  return InternString(companion);
}

// The position of the last record of that name, or -1.
int32_t LastRecordNamed(const KtNode* node, const KtString& name) {
  // Searching from the end finds the record that was just appended, even if an earlier one has the
  // same name; NodeAddUserParam itself does not compare names.
  for (int32_t i = int32_t(node->m_num_user_entries) - 1; i >= 0; --i)
    if (node->m_user_entries[i].name == name) return i;
  return -1;
}

// Expects the indexed record to be on the node already. It appends a constant array of UINT and
// links the two by position: with the indexed record at 3 and the companion at 4, their index
// fields become 4 and 3. Positions are used because the block of records can move when it grows.
// If the append fails, the indexed record keeps index -1.
bool AddIndexedCompanion(KtNode* node, const KtString& name) {
  KtUserParamEntry companion{};
  companion.name = CompanionName(name);
  companion.index = -1;
  companion.category = KI_USERDEF_CONSTANT;
  companion.type = KI_TYPE_ARRAY;
  companion.array_type = KI_TYPE_UINT;
  if (!NodeAddUserParam(node, &companion)) return false;
  int32_t indexed = LastRecordNamed(node, name);
  int32_t idxs = LastRecordNamed(node, companion.name);
  if (indexed >= 0 && idxs >= 0) {
    node->m_user_entries[indexed].index = idxs;
    node->m_user_entries[idxs].index = indexed;
  }
  return true;
}

void ReleaseValue(KtUserParamEntry* entry) {
  // The array test has to come before the type test. A uniform MATRIX has the type MATRIX, but its
  // value is an array and must be released as one. Strings need no release here.
  if (UserParamHoldsArray(entry)) {
    KiArrayDestroy(entry->value.ARRAY);
  } else if (entry->type == KI_TYPE_MATRIX) {
    KiFree_func(entry->value.pMTX);
  }
  // Clearing the value keeps the record from pointing at what was just freed.
  entry->value = KtParamValue();
}

// Deep-copies what a record owns; false when memory ran out (the value is then empty).
bool CopyOwnedValue(KtUserParamEntry* entry) {
  if (UserParamHoldsArray(entry)) {
    if (!entry->value.ARRAY) return true;
    // On entry the record is a plain copy that still points at the source node's array. The
    // pointer is replaced even when copying fails, so that freeing the new record cannot destroy
    // the source's array.
    entry->value.ARRAY = CopyArray(entry->value.ARRAY, nullptr);
    return entry->value.ARRAY != nullptr;
  }
  if (entry->type == KI_TYPE_MATRIX && entry->value.pMTX) {
    void* block = KiMalloc(sizeof(KtMatrix));
    if (block) std::memcpy(block, entry->value.pMTX, sizeof(KtMatrix));
    // Stored even when the block is null: the source's matrix must not stay in this record, or
    // cleaning up after the failure would free it.
    entry->value.pMTX = static_cast<float(*)[4]>(block);
    return block != nullptr;
  }
  return true;
}

}  // namespace

KtString IndexedCompanionName(const KtString& name) { return CompanionName(name); }

namespace {

// The next node whose user parameters a lookup on an instance reads. A procedural's instance
// of a child it already loaded does not share the child's data.
const KtNode* NextUserParamHolder(const KtNode* node) {
  return (node->instance_source & kLowBit) ? nullptr : NodeInstanceSource(node);
}

// A disabled record keeps its place with an undefined category, so the category is tested along
// with the name.
KtUserParamEntry* FindDeclared(const KtNode* node, const KtString& name) {
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    KtUserParamEntry* entry = &node->m_user_entries[i];
    if (entry->category != KI_USERDEF_UNDEFINED && entry->name == name) return entry;
  }
  return nullptr;
}

// The records a copy of src takes, in order: all of src's own, then those it reads through
// its instance sources that a nearer record of the same name does not hide.
std::vector<const KtUserParamEntry*> VisibleRecords(const KtNode* src) {
  std::vector<const KtUserParamEntry*> records;
  std::unordered_set<const char*> seen;
  for (const KtNode* n = src; n; n = NextUserParamHolder(n))
    for (uint32_t i = 0; i < n->m_num_user_entries; ++i) {
      const KtUserParamEntry* entry = &n->m_user_entries[i];
      const bool declared = entry->category != KI_USERDEF_UNDEFINED;
      // Names are compared by their handles. Disabled records are not entered in the set, so they
      // hide nothing. The source's own records are all taken, disabled ones too, which keeps their
      // positions unchanged in the copy. If src holds "a" and a disabled record, and its instance
      // source holds "a" and "b", the result is src's two records followed by "b".
      const bool hidden = declared && !seen.insert(entry->name.handle()).second;
      if (n == src || (declared && !hidden)) records.push_back(entry);
    }
  return records;
}

// Each record's partner by its position among the copies, or -1 when the partner was not taken.
void RelinkPartners(const std::vector<const KtUserParamEntry*>& taken, KtUserParamEntry* copies) {
  std::unordered_map<const KtUserParamEntry*, int32_t> position;
  for (size_t i = 0; i < taken.size(); ++i) position.emplace(taken[i], int32_t(i));
  for (size_t i = 0; i < taken.size(); ++i) {
    const KtUserParamEntry* entry = taken[i];
    const KtNode* owner = entry->owner;
    copies[i].index = -1;
    if (entry->index < 0 || !owner || uint32_t(entry->index) >= owner->m_num_user_entries) continue;
    const auto found = position.find(&owner->m_user_entries[entry->index]);
    if (found != position.end()) copies[i].index = found->second;
  }
}

}  // namespace

// The result points into the record block of the node that holds it, which may be an instance
// source. Adding a record may move that block and removing one shifts its contents, so the pointer
// must not be kept across such calls.
KtUserParamEntry* NodeFindUserParam(const KtNode* node, const KtString& name) {
  if (!name.handle()) return nullptr;
  for (; node; node = NextUserParamHolder(node))
    if (KtUserParamEntry* entry = FindDeclared(node, name)) return entry;
  return nullptr;
}

bool NodeDeclareUserParam(KtNode* node, const KtString& name, const char* declaration) {
  if (!node || !name.handle()) return false;
  if (!ValidUserParamName(name.c_str())) {
    KiMsgError("parameter name contains invalid characters: \"%s\"", name.c_str());
    return false;
  }
  if (NameInUse(node, name)) {
    // A null declaration is refused further down, so this message still has to cope with one.
    KiMsgWarning("cannot declare %s %s on %s - name already in use", declaration ? declaration : "",
                 name.c_str(), NodeLabel(node).c_str());
    return false;
  }
  if (!declaration) {
    KiMsgError("%s: missing declaration!", name.c_str());
    return false;
  }
  Declaration decl;
  if (!ParseDeclaration(name.c_str(), declaration, &decl)) return false;
  bool per_vertex = decl.category == KI_USERDEF_VARYING || decl.category == KI_USERDEF_INDEXED;
  if (per_vertex && IsInstance(node)) {
    KiMsgWarning("cannot declare %s %s on instance %s", declaration, name.c_str(), NodeLabel(node).c_str());
    return false;
  }
  if (node->m_num_user_entries >= kMaxUserParams) {
    KiMsgError("cannot declare %s %s on %s - too many user parameters (%u)", declaration, name.c_str(),
               NodeLabel(node).c_str(), kMaxUserParams);
    return false;
  }
  KtUserParamEntry record{};
  record.name = name;
  record.index = -1;
  record.category = decl.category;
  record.type = decl.type;
  record.array_type = decl.type == KI_TYPE_ARRAY ? decl.array_type : kNoType;
  if (!NodeAddUserParam(node, &record)) return false;
  if (decl.category == KI_USERDEF_INDEXED) AddIndexedCompanion(node, name);
  return true;
}

// The record must not lie in the node's own block, because growing may move that block before the
// record is read. The owner and value in the record are ignored: the copy gets the node as owner
// and a fresh value, so nothing is shared with the caller.
bool NodeAddUserParam(KtNode* node, const KtUserParamEntry* record) {
  if (!node || !record) return false;
  // The count is stored in 16 bits; one more record than the limit would wrap it to 0 and lose
  // track of all of them.
  if (node->m_num_user_entries >= kMaxUserParams) {
    KiMsgError("cannot declare %s on %s - too many user parameters (%u)", record->name.c_str(),
               NodeLabel(node).c_str(), kMaxUserParams);
    return false;
  }
  uint32_t count = node->m_num_user_entries;
  // Capacity is the count rounded up to a power of two, so the block can be full only when the
  // count is such a power. At 4 records it is resized for 8, and the additions at counts 5, 6 and
  // 7 need no call. Zero is not a power of two, hence the separate test for a missing block.
  if (!node->m_user_entries || std::has_single_bit(count)) {
    void* grown = KiRealloc(node->m_user_entries, RecordCapacity(count + 1) * sizeof(KtUserParamEntry));
    // The old block stays valid when reallocation fails, so the node's pointer is replaced only
    // after this test and the node is left as it was.
    if (!grown) return false;
    node->m_user_entries = static_cast<KtUserParamEntry*>(grown);
  }
  KtUserParamEntry* entry = &node->m_user_entries[count];
  *entry = *record;
  entry->owner = node;
  entry->value = KtParamValue();
  node->m_num_user_entries = uint16_t(count + 1);
  // Arrays start out null. Leaving here also keeps a uniform STRING or MATRIX from getting a
  // single string or matrix where an array is expected.
  if (UserParamHoldsArray(entry)) return true;
  if (entry->type == KI_TYPE_STRING) {
    entry->value.STR = ks::empty;
  } else if (entry->type == KI_TYPE_MATRIX) {
    void* block = KiMalloc(sizeof(KtMatrix));
    if (block) std::memcpy(block, &KI_M4_IDENTITY, sizeof(KtMatrix));
    entry->value.pMTX = static_cast<float(*)[4]>(block);
  }
  return true;
}

// The record stays in the block so that the positions held in index fields and iterators remain
// right.
void NodeDisableUserParam(KtNode* node, uint32_t i) {
  if (!node || i >= node->m_num_user_entries) return;
  KtUserParamEntry* entry = &node->m_user_entries[i];
  if (entry->type == KI_TYPE_ARRAY) {
    // The element type is read before the array is destroyed, so that the empty replacement keeps
    // it; UINT is used when there was no array. A record of type ARRAY still counts as holding an
    // array after its category is cleared, so the replacement is released later like any other.
    uint8_t type = entry->value.ARRAY ? entry->value.ARRAY->type : uint8_t(KI_TYPE_UINT);
    KiArrayDestroy(entry->value.ARRAY);
    entry->value.ARRAY = KiArrayAllocate(0, 1, type);
  } else if (UserParamHoldsArray(entry)) {
    // Once disabled the record no longer tells that its value is an array, so it keeps none.
    ReleaseValue(entry);
  } else if (entry->type == KI_TYPE_STRING) {
    entry->value.STR = ks::empty;
  } else if (entry->type == KI_TYPE_MATRIX) {
    ReleaseValue(entry);
  }
  // The category is cleared after the value has been dealt with, because UserParamHoldsArray
  // depends on it. A varying FLOAT with its category already cleared would pass for a single
  // float, and its array would leak.
  entry->category = KI_USERDEF_UNDEFINED;
  entry->name = ks::empty;
}

void NodeRemoveUserParam(KtNode* node, uint32_t i) {
  if (!node || i >= node->m_num_user_entries) return;
  ReleaseValue(&node->m_user_entries[i]);
  uint32_t count = node->m_num_user_entries;
  std::memmove(&node->m_user_entries[i], &node->m_user_entries[i + 1],
               (count - i - 1) * sizeof(KtUserParamEntry));
  node->m_num_user_entries = uint16_t(count - 1);
  const int32_t removed = int32_t(i);
  // Positions after the removed one have moved down by one. With record 2 removed, a partner of 2
  // becomes -1, 5 becomes 4, and 1 or -1 stays as it is.
  for (uint32_t k = 0; k < node->m_num_user_entries; ++k) {
    int32_t& partner = node->m_user_entries[k].index;
    if (partner == removed)
      partner = -1;
    else if (partner > removed)
      --partner;
  }
}

void NodeFreeUserParams(KtNode* node) {
  if (!node) return;
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) ReleaseValue(&node->m_user_entries[i]);
  KiFree_func(node->m_user_entries);
  node->m_user_entries = nullptr;
  node->m_num_user_entries = 0;
}

// The destination is emptied before the source is read, so src must be a different node and must
// not read its parameters through dst.
bool NodeCopyUserParams(KtNode* dst, const KtNode* src) {
  if (!dst) return false;
  NodeFreeUserParams(dst);
  if (!src) return true;
  std::vector<const KtUserParamEntry*> visible = VisibleRecords(src);
  // The merged list may exceed the limit of a single node. What is cut off comes from the farthest
  // instance sources, as src's own records stand first; a record whose partner was cut gets index
  // -1.
  if (visible.size() > kMaxUserParams) visible.resize(kMaxUserParams);
  const uint32_t count = uint32_t(visible.size());
  if (count == 0) return true;
  // The size must follow RecordCapacity, since NodeAddUserParam relies on that rule to know when
  // the block is full.
  auto* records = static_cast<KtUserParamEntry*>(KiMalloc(RecordCapacity(count) * sizeof(KtUserParamEntry)));
  if (!records) return false;
  for (uint32_t i = 0; i < count; ++i) records[i] = *visible[i];
  RelinkPartners(visible, records);
  // The records are attached before their values are copied, so that NodeFreeUserParams can clean
  // up if a copy fails.
  dst->m_user_entries = records;
  dst->m_num_user_entries = uint16_t(count);
  bool complete = true;
  for (uint32_t i = 0; i < count; ++i) {
    records[i].owner = dst;
    // The call stands before "&& complete" so that it runs for later records even after a failure.
    // Skipping it would leave them pointing at the source's arrays and matrices, which the cleanup
    // below would then free.
    complete = CopyOwnedValue(&records[i]) && complete;
  }
  if (complete) return true;
  NodeFreeUserParams(dst);
  return false;
}

size_t NodeUserParamBytes(const KtNode* node) {
  if (!node) return 0;
  // Counts the records in use, not the room reserved for more: with 5 records the block has space
  // for 8, but 5 are reported.
  size_t bytes = node->m_num_user_entries * sizeof(KtUserParamEntry);
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    const KtUserParamEntry& entry = node->m_user_entries[i];
    if (UserParamHoldsArray(&entry) && entry.value.ARRAY)
      bytes += sizeof(KtArray) + ArrayDataBytes(entry.value.ARRAY);
    else if (entry.type == KI_TYPE_MATRIX && entry.value.pMTX)
      bytes += sizeof(KtMatrix);
  }
  return bytes;
}

}  // namespace kivrel

using namespace kivrel;

KI_API bool KiNodeDeclare(KtNode* node, const char* name, const char* declaration) {
  // The KtString is made inside the callback, so the name is converted only if SceneCall runs it.
  return node && SceneCall("KiNodeDeclare()", false,
                           [&] { return NodeDeclareUserParam(node, KtString(name), declaration); });
}

KI_API bool KiNodeDeclareKtString(KtNode* node, const KtString& name, const char* declaration) {
  return node &&
         SceneCall("KiNodeDeclare()", false, [&] { return NodeDeclareUserParam(node, name, declaration); });
}

KI_API const KtUserParamEntry* KiNodeLookUpUserParameter(const KtNode* node, const char* name) {
  return node ? NodeFindUserParam(node, KtString(name)) : nullptr;
}

KI_API const KtUserParamEntry* KiNodeLookUpUserParameterKtString(const KtNode* node, const KtString& name) {
  return node ? NodeFindUserParam(node, name) : nullptr;
}

// Walks the node's own records, not those of its instance sources. A position rather than a
// pointer is kept, so the walk survives a move of the block, but removing a record already passed
// makes it skip one.
struct KtUserParamIterator {
  const KtNode* node;
  uint32_t position;
};

KI_API KtUserParamIterator* KiNodeGetUserParamIterator(const KtNode* node) {
  if (!node) return nullptr;
  auto* iter = static_cast<KtUserParamIterator*>(KiMalloc(sizeof(KtUserParamIterator)));
  if (iter) *iter = {node, 0};
  return iter;
}

// A null iterator (one that could not be made) is finished, so that a loop over it ends at once
// instead of stepping through nothing.
KI_API bool KiUserParamIteratorFinished(const KtUserParamIterator* iter) {
  // The count is read afresh at each call, so records appended during the walk are visited too.
  return !iter || iter->position >= iter->node->m_num_user_entries;
}

KI_API const KtUserParamEntry* KiUserParamIteratorGetNext(KtUserParamIterator* iter) {
  if (KiUserParamIteratorFinished(iter)) return nullptr;
  // Disabled records are handed out as well; a caller can tell them by their undefined category.
  return &iter->node->m_user_entries[iter->position++];
}

KI_API void KiUserParamIteratorDestroy(KtUserParamIterator* iter) { KiFree_func(iter); }

KI_API const char* KiUserParamGetName(const KtUserParamEntry* entry) {
  return entry ? entry->name.c_str() : nullptr;
}
KI_API uint8_t KiUserParamGetType(const KtUserParamEntry* entry) {
  // This is the declared type, not the effective one: a uniform FLOAT gives FLOAT although its
  // value is an array.
  return entry ? entry->type : KI_TYPE_NONE;
}
KI_API uint8_t KiUserParamGetArrayType(const KtUserParamEntry* entry) {
  return entry ? entry->array_type : KI_TYPE_NONE;
}
KI_API uint8_t KiUserParamGetCategory(const KtUserParamEntry* entry) {
  return entry ? entry->category : KI_USERDEF_UNDEFINED;
}
KI_API int KiUserParamGetIndex(const KtUserParamEntry*) { return -1; }
