// The table of node types: installation with the common parameters of each kind, lookup by
// name and synonym, uninstallation and release. Entries are heap records that keep their
// address until the table goes, so an entry pointer stays valid while other types come.
#include "scene/node_entry.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/ascii.h"
#include "core/call_gate.h"
#include "core/list.h"
#include "core/memory.h"
#include "core/simple_hash.h"
#include "core/strings.h"
#include "core/version.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/common_params.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/param_decl.h"
#include "scene/param_types.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// A name of exactly 32 characters still passes; one of 33 is refused.
constexpr size_t kMaxTypeName = 32;
// Compared with the full parameter count of a type, so the common parameters and "name" count as
// well as the type's own. Below it a linear scan answers lookups.
constexpr uint32_t kHashedParams = 11;

// Accepts ASCII letters, digits and underscores, with no digit in front: "side_2" passes, while
// "2side" and "my-side" are refused. An empty name fails on its first character, which is the
// terminator. The length is checked first, so a long name gets the one message about its size.
bool CheckTypeName(const char* name) {
  if (strlen(name) > kMaxTypeName) {
    KiMsgError("node name is bigger than %d characters: \"%s\"", int(kMaxTypeName), name);
    return false;
  }
  const unsigned char first = static_cast<unsigned char>(name[0]);
  bool valid = first != 0 && first != '-' && !IsAsciiDigit(first);
  for (const char* c = name; valid && *c; ++c) valid = IsAsciiAlnum(*c) || *c == '_';
  if (!valid) KiMsgError("node name contains invalid characters: \"%s\"", name);
  return valid;
}

bool IsKnownKind(int type) {
  switch (type) {
    case KI_NODE_OPTIONS:
    case KI_NODE_CAMERA:
    case KI_NODE_LIGHT:
    case KI_NODE_SHAPE:
    case KI_NODE_SHADER:
    case KI_NODE_OVERRIDE:
    case KI_NODE_DRIVER:
    case KI_NODE_FILTER:
      return true;
    default:
      return false;
  }
}

// With a null param the synonym looked at is that of the type itself, which is how
// FindNodeEntryIndex uses it; otherwise it is that of the parameter.
bool SynonymIs(const KtMetaDataStore* mds, KtString param, KtString name) {
  KtString synonym;
  return mds && MetaDataGetStr(mds, param, ks::_synonym, &synonym) && synonym == name;
}

// A slot for a new entry: the first free one, else a new record at the end.
KtNodeEntry* TakeSlot() {
  // A reused slot keeps its index and its address. A pointer or index held across an uninstall can
  // therefore come to describe another type.
  for (auto& slot : g_node_entry_table->slots)
    if (slot->type == 0) return slot.get();
  auto* entry = new KtNodeEntry();
  entry->index = uint32_t(g_node_entry_table->slots.size());
  g_node_entry_table->slots.emplace_back(entry);
  return entry;
}

// Frees nothing: whatever the entry owns must have gone through ReleaseDeclarations before, or its
// pointers are lost here. The zero type is what makes TakeSlot offer the record again.
void ClearRecord(KtNodeEntry* e) {
  const uint32_t index = e->index;
  e->count.store(0);
  e->m_poffset1 = e->m_poffset2 = 0;
  e->type = 0;
  e->output_type = KI_TYPE_NONE;
  e->name = e->filename = e->version = KtString();
  e->param_hash = nullptr;
  e->struct_size = e->nparams = e->value_bytes = 0;
  e->light_head = false;
  e->builtin = false;
  e->cmethods = nullptr;
  e->tmethods = nullptr;
  e->params = nullptr;
  e->metadata = nullptr;
  e->index = index;
  // Zero would be a real parameter index, so unused places need a mark of their own, in a fresh
  // record too.
  for (uint16_t& i : e->common_index) i = kNoParam;
}

// "name" is always the installer's own last parameter: a type's own declaration of it is
// dropped, with the warning of a second declaration.
void DropOwnName(KtList* list) {
  for (ListNode* n = ListHead(list); n; n = n->next) {
    auto* p = static_cast<KtParamEntry*>(n->data);
    if (p->name != ks::name) continue;
    KiMsgWarning("parameter \"%s\" is declared already", "name");
    // The record leaves the list before it is freed, and the function returns at once because the
    // loop's current list node goes with it.
    ListDelete(list, p);
    FreeParamDefault(p);
    KiFree(p);
    return;
  }
}

// Moves the declarations into the entry's array, numbering them by position.
bool TakeDeclarations(KtNodeEntry* e, KtList* list) {
  // Takes over the list in either outcome. Even when the array cannot be allocated, every record
  // and the list are freed, so the caller has nothing to clean up there.
  e->nparams = ListSize(list);
  e->params = static_cast<KtParamEntry*>(KiMalloc(sizeof(KtParamEntry) * e->nparams));
  uint32_t i = 0;
  for (ListNode* n = ListHead(list); n; n = n->next, ++i) {
    auto* p = static_cast<KtParamEntry*>(n->data);
    if (e->params) {
      // The bytewise copy hands the default value over to the array. That is why only the record
      // is freed below, and FreeParamDefault runs just for records that were not copied.
      memcpy(static_cast<void*>(&e->params[i]), p, sizeof(KtParamEntry));
      // Position decides, because DropOwnName may have taken a declaration out: of a, name, b, the
      // last ends up with index 1.
      e->params[i].index = uint16_t(i);
    } else {
      FreeParamDefault(p);
    }
    KiFree(p);
  }
  ListDestroy(list);
  // With a count of zero, ReleaseDeclarations does not walk the missing array.
  if (!e->params) e->nparams = 0;
  return e->params != nullptr;
}

// A parameter with a mask counts as two bytes whatever its type.
uint32_t PackedWidth(const KtParamEntry& p) { return p.mask ? 2 : ParamTypeStructSize(p.type); }

// Every value must lie inside the value structure, or node creation would write past it.
bool CheckOffsets(const KtNodeEntry* e) {
  // Goes through all parameters even after a failure, so that one installation attempt reports
  // every bad offset.
  bool ok = true;
  for (uint32_t i = 0; i < e->nparams; ++i) {
    const KtParamEntry& p = e->params[i];
    const int size = int(PackedWidth(p));
    if (p.offset < 0)
      KiMsgError("node type %s varoffset for param %s is negative! (offset=%d)", e->name.c_str(),
                 p.name.c_str(), p.offset);
    // The sum is taken in 64 bits, so an offset near the top of the int range cannot wrap and
    // pass. In a structure of 168 bytes a 4-byte value fits at offset 164 and fails at 165.
    if (p.offset < 0 || int64_t(p.offset) + size > int64_t(e->struct_size)) {
      KiMsgError(
          "node type %s varoffset for param %s is outside struct size (offset=%d, param size=%d, struct "
          "size=%d)",
          e->name.c_str(), p.name.c_str(), p.offset, size, int(e->struct_size));
      ok = false;
    }
  }
  return ok;
}

// Looks names up in the finished array, so a common parameter that the type declared itself is
// found at its own position. The length of the kind's list must stay within kMaxCommonParams, the
// size of common_index.
void BuildCommonIndex(KtNodeEntry* e) {
  const char* const* names;
  const int n = CommonParamNames(e->type, &names);
  for (int k = 0; k < n; ++k) {
    const KtParamEntry* p = NodeEntryFindParam(e, KtString(names[k]));
    e->common_index[k] = p ? p->index : kNoParam;
  }
}

// The hash stores pointers into the entry's parameter array, so that array must neither move nor
// be freed while the hash is in use.
void BuildParamHash(KtNodeEntry* e) {
  if (e->nparams < kHashedParams) return;
  e->param_hash = new SimpleHash();
  for (uint32_t i = 0; i < e->nparams; ++i) {
    KtParamEntry* p = &e->params[i];
    e->param_hash->insert(p->name, p);
    KtString synonym;
    if (MetaDataGetStr(e->metadata, p->name, ks::_synonym, &synonym) && !synonym.empty())
      e->param_hash->insert(synonym, p);
  }
}

// A light or shape type that gives no size of its own gets the layout the renderer reads: the
// record of its kind at the start, then a 16-byte slot for each of its own parameters, in order.
// The sizes go into its metadata as a sized type's would, so changes of type in place see them.
void LayOutUnsizedType(KtNodeEntry* e, KtList* own) {
  const uint32_t base =
      e->type == KI_NODE_LIGHT ? uint32_t(kLightHeadSize) : uint32_t(sizeof(KtShapeValueHead));
  // Rounds up to a multiple of 16. For a light, 168 becomes 176, so three own parameters lie at
  // 176, 192 and 208 and the structure ends at 224.
  const uint32_t first_slot = (base + 15) & ~15u;
  uint32_t slots = 0;
  for (ListNode* n = ListHead(own); n; n = n->next, ++slots)
    static_cast<KtParamEntry*>(n->data)->offset = int32_t(first_slot + 16 * slots);
  e->struct_size = first_slot + 16 * slots;
  MetaDataSetInt(e->metadata, KtString(), ks::_struct_size, int(e->struct_size));
  // The base is stored unrounded because DeclareAll compares it with kLightHeadSize exactly; 176
  // would cost the light its light_head mark.
  MetaDataSetInt(e->metadata, KtString(), ks::_base_struct_size, int(base));
}

// Fills the declarations of a new entry: the type's own, the common ones of its kind, "name".
bool DeclareAll(KtNodeEntry* e) {
  // The order matters: the positions of the own, common and last parameters are read off the
  // growing list. With 5 own and 20 added common declarations, m_poffset1 is 5, m_poffset2 is 25
  // and nparams is 26.
  KtList* list = ListCreate(nullptr);
  if (e->cmethods->parameters) e->cmethods->parameters(list, e->metadata);
  DropOwnName(list);
  e->m_poffset1 = uint16_t(ListSize(list));
  int size = 0;
  // Read after the type's parameters method has run, since that method receives the metadata store
  // and can put the size there.
  if (MetaDataGetInt(e->metadata, KtString(), ks::_struct_size, &size) && size > 0)
    e->struct_size = uint32_t(size);
  if (e->type == KI_NODE_CAMERA) e->struct_size = 0;  // cameras keep no value head
  if ((e->type == KI_NODE_LIGHT || e->type == KI_NODE_SHAPE) && e->struct_size == 0)
    LayOutUnsizedType(e, list);
  if (!IsKnownKind(e->type)) KiMsgError("%s: unknown node type (%d)", e->name.c_str(), int(e->type));
  // The last argument tells whether the type has a value structure, so struct_size has to be
  // settled by now.
  DeclareCommonParams(e->type, list, e->metadata, e->struct_size != 0);
  e->m_poffset2 = uint16_t(ListSize(list));
  KtParamValue empty;
  empty.STR = ks::empty;
  DeclareParam(list, "name", KI_TYPE_STRING, empty, 0);
  if (!TakeDeclarations(e, list)) return false;
  // Without a structure each parameter takes one KtParamValue, so 10 parameters need 160 bytes.
  e->value_bytes = e->struct_size ? e->struct_size : uint32_t(sizeof(KtParamValue) * e->nparams);
  int base = 0;
  // Both sizes must agree: the structure has to be long enough for the head, and the metadata has
  // to name exactly that head as its base. A light with a shorter base keeps its block but is not
  // marked.
  e->light_head = e->type == KI_NODE_LIGHT && e->struct_size >= kLightHeadSize &&
                  MetaDataGetInt(e->metadata, KtString(), ks::_base_struct_size, &base) &&
                  base == kLightHeadSize;
  // Offsets matter only within a structure; a type whose values take one slot each has nothing to
  // check.
  return e->struct_size == 0 || CheckOffsets(e);
}

// Leaves the freed pointers in the record, so ClearRecord must follow. It also serves an entry
// whose declaration failed halfway, when the hash is still null.
void ReleaseDeclarations(KtNodeEntry* e) {
  for (uint32_t i = 0; i < e->nparams; ++i) FreeParamDefault(&e->params[i]);
  KiFree(e->params);
  delete e->param_hash;
  MetaDataStoreDestroy(e->metadata);
}

}  // namespace

void NodeEntryTableCreate() {
  // A repeated call keeps the existing table and its types.
  if (!g_node_entry_table) g_node_entry_table = new NodeEntryTable();
}

void NodeEntryTableDestroy() {
  if (!g_node_entry_table) return;
  // The slots delete just the records themselves; parameters, hashes and metadata have to be
  // released first.
  for (auto& slot : g_node_entry_table->slots) ReleaseNodeEntry(slot.get());
  delete g_node_entry_table;
  g_node_entry_table = nullptr;
}

// Gives 0 without a table, so loops bounded by it need no check of their own before they index the
// slots.
uint32_t NodeEntrySlotCount() { return g_node_entry_table ? uint32_t(g_node_entry_table->slots.size()) : 0; }

uint32_t CountNodeEntries() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < NodeEntrySlotCount(); ++i) n += g_node_entry_table->slots[i]->type != 0;
  return n;
}

uint32_t NodeEntryCount(const char* name) {
  // kNoNodeEntry lies past the end of the table, so a failed search turns into a null entry here.
  KtNodeEntry* e = NodeEntryAt(FindNodeEntryIndex(KtString(name)));
  return e ? e->count.load() : 0;
}

uint32_t FindNodeEntryIndex(KtString name, bool* by_synonym) {
  if (by_synonym) *by_synonym = false;
  if (name.empty()) return kNoNodeEntry;
  for (uint32_t i = 0; i < NodeEntrySlotCount(); ++i) {
    const KtNodeEntry* e = g_node_entry_table->slots[i].get();
    if (e->type != 0 && e->name == name) return i;
  }
  // A second pass, so that a real name wins over a synonym in an earlier slot. If slot 0 has the
  // synonym "mesh" and slot 3 the name "mesh", the answer is 3.
  for (uint32_t i = 0; i < NodeEntrySlotCount(); ++i) {
    const KtNodeEntry* e = g_node_entry_table->slots[i].get();
    if (e->type != 0 && SynonymIs(e->metadata, KtString(), name)) {
      if (by_synonym) *by_synonym = true;
      return i;
    }
  }
  return kNoNodeEntry;
}

// The hash answers names and the synonyms known at installation; a synonym given later (by
// a metadata file, say) is found by the scan that a miss falls back on.
const KtParamEntry* NodeEntryFindParam(const KtNodeEntry* entry, KtString name) {
  if (!entry || name.empty() || entry->type == 0) return nullptr;
  if (entry->param_hash) {
    if (auto* p = static_cast<const KtParamEntry*>(entry->param_hash->lookup(name))) return p;
  } else {
    for (uint32_t i = 0; i < entry->nparams; ++i)
      if (entry->params[i].name == name) return &entry->params[i];
  }
  // Types without a hash find their synonyms here too, after all names have been tried. A name the
  // type does not know costs this full scan in either case.
  for (uint32_t i = 0; i < entry->nparams; ++i)
    if (SynonymIs(entry->metadata, entry->params[i].name, name)) return &entry->params[i];
  return nullptr;
}

// The number counts within the entry's own kind, so the same number means different parameters for
// a light and a shape.
const KtParamEntry* CommonParamEntry(const KtNodeEntry* entry, int common) {
  if (!entry || common < 0 || common >= kMaxCommonParams) return nullptr;
  const uint16_t i = entry->common_index[common];
  return i == kNoParam ? nullptr : &entry->params[i];
}

// The reverse of common_index, by a linear search. The index given must be that of a real
// parameter, since unused places hold kNoParam.
int CommonParamOf(const KtNodeEntry* entry, uint32_t i) {
  for (int k = 0; entry && k < kMaxCommonParams; ++k)
    if (entry->common_index[k] == i) return k;
  return -1;
}

bool InstallNodeEntry(int type, uint8_t output_type, const char* name, const char* filename,
                      const KtNodeMethods* methods, const char* version) {
  if (!g_node_entry_table || !name || !methods || !methods->cmethods) return false;
  if (!CheckTypeName(name)) return false;
  const KtString interned(name);
  // The search covers synonyms, so a new type cannot take a name that already leads to another
  // one. These refusals come before a slot is taken and leave the table as it was.
  if (FindNodeEntryIndex(interned) != kNoNodeEntry) {
    KiMsgWarning("node \"%s\" is already installed", name);
    return false;
  }
  KtNodeEntry* e = TakeSlot();
  ClearRecord(e);
  // Set before the declarations are built, because NodeEntryFindParam answers null for an entry of
  // type 0 and BuildCommonIndex relies on it.
  e->type = int16_t(type);
  e->output_type = output_type;
  e->cmethods = methods->cmethods;
  e->tmethods = methods->tmethods;
  e->name = interned;
  e->filename = filename ? KtString(filename) : KtString();
  e->version = KtString(version ? version : VersionBanner());
  e->metadata = MetaDataStoreCreate();
  if (!DeclareAll(e)) {
    // Release comes before clearing, as clearing drops the pointers. The slot is then free for the
    // next installation.
    ReleaseDeclarations(e);
    ClearRecord(e);
    return false;
  }
  BuildCommonIndex(e);
  BuildParamHash(e);
  return true;
}

// Does not look at the count of live nodes; KiNodeEntryUninstall gets rid of them before it calls
// this.
void ReleaseNodeEntry(KtNodeEntry* entry) {
  if (!entry || entry->type == 0) return;
  ReleaseDeclarations(entry);
  ClearRecord(entry);
}

KtNodeEntry* NodeEntryConversionTarget(const KtNodeEntry* entry) {
  if (!entry || entry->name != ks::nurbs) return nullptr;
  // Null as well when no "polymesh" type is installed.
  return NodeEntryAt(FindNodeEntryIndex(ks::polymesh));
}

namespace {

bool SessionOpen() { return g_node_entry_table != nullptr; }

// Destroys the nodes of one entry; false when any of them stays. Nodes of the other types of
// its kind stay: their types remain installed, and the host did not ask to lose them.
bool DestroyNodesOf(KtNodeEntry* e) {
  Universe* u = TheUniverse();
  // Without a universe there is nothing to destroy, so the count alone decides.
  if (!u) return e->count.load() == 0;
  // Walks a snapshot, since NodeDestroy changes the universe's nodes during the loop.
  for (KtNode* node : UniverseNodeSnapshot(u))
    if (node->entry_index == e->index) NodeDestroy(u, node, true);
  return e->count.load() == 0;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_API void KiNodeEntryInstall(int type, uint8_t output_type, const char* name, const char* filename,
                               const KtNodeMethods* methods, const char* version) {
  // The host gets no result back: a refused type shows only in the log and in a later lookup.
  SceneCall("KiNodeEntryInstall()",
            [&] { InstallNodeEntry(type, output_type, name, filename, methods, version); });
}

KI_API void KiNodeEntryUninstall(const char* name) {
  if (!SessionOpen()) return;
  const SceneCallGuard guard("KiNodeEntryUninstall()");
  if (!guard) return;
  // A synonym works here as well and uninstalls the type it stands for.
  KtNodeEntry* e = NodeEntryAt(FindNodeEntryIndex(KtString(name)));
  if (!e) {
    KiMsgError("trying to uninstall non-existent node: \"%s\"", name ? name : "");
    return;
  }
  // An exception during the destruction counts as failure, like nodes that remain. The type then
  // stays installed, because nodes refer to it by index and would otherwise meet a free slot.
  if (!NoThrow("KiNodeEntryUninstall()", false, [&] { return DestroyNodesOf(e); })) {
    KiMsgError("cannot uninstall node \"%s\": %u of its nodes remain", e->name.c_str(), e->count.load());
    return;
  }
  ReleaseNodeEntry(e);
}

KI_API const KtNodeEntry* KiNodeEntryLookUp(const char* name) {
  return SessionOpen() ? NodeEntryAt(FindNodeEntryIndex(KtString(name))) : nullptr;
}

KI_API const KtNodeEntry* KiNodeEntryLookUpKtString(KtString name) {
  return SessionOpen() ? NodeEntryAt(FindNodeEntryIndex(name)) : nullptr;
}

KI_API const char* KiNodeEntryGetName(const KtNodeEntry* e) { return e ? e->name.handle() : nullptr; }

// Null gives 0, the same value as a free slot.
KI_API int KiNodeEntryGetType(const KtNodeEntry* e) { return e ? e->type : 0; }

KI_API const char* KiNodeEntryGetTypeName(const KtNodeEntry* e) {
  // A null entry gives null, while a number outside the known kinds gives the text "unknown".
  if (!e) return nullptr;
  switch (e->type) {
    case KI_NODE_UNDEFINED:
      return "undefined";
    case KI_NODE_OPTIONS:
      return "options";
    case KI_NODE_CAMERA:
      return "camera";
    case KI_NODE_LIGHT:
      return "light";
    case KI_NODE_SHAPE:
      return "shape";
    case KI_NODE_SHADER:
      return "shader";
    case KI_NODE_OVERRIDE:
      return "override";
    case KI_NODE_DRIVER:
      return "driver";
    case KI_NODE_FILTER:
      return "filter";
    default:
      return "unknown";
  }
}

KI_API int KiNodeEntryGetOutputType(const KtNodeEntry* e) { return e ? e->output_type : KI_TYPE_NONE; }

KI_API int KiNodeEntryGetNumParams(const KtNodeEntry* e) { return e ? int(e->nparams) : 0; }

KI_API const KtParamEntry* KiNodeEntryGetParameter(const KtNodeEntry* e, uint32_t i) {
  return e ? e->param(i) : nullptr;
}

KI_API const char* KiNodeEntryGetFilename(const KtNodeEntry* e) { return e ? e->filename.handle() : nullptr; }

KI_API const char* KiNodeEntryGetVersion(const KtNodeEntry* e) { return e ? e->version.handle() : nullptr; }

KI_API int KiNodeEntryGetCount(const KtNodeEntry* e) { return e ? int(e->count.load()) : 0; }

KI_API const KtParamEntry* KiNodeEntryLookUpParameter(const KtNodeEntry* e, const char* name) {
  return e && name ? NodeEntryFindParam(e, KtString(name)) : nullptr;
}

KI_API const KtParamEntry* KiNodeEntryLookUpParameterKtString(const KtNodeEntry* e, KtString name) {
  // A null entry and an empty name are both handled by the search itself.
  return NodeEntryFindParam(e, name);
}

// Borrows the entry, so it should not be used past the type's uninstallation. The position is that
// of the next parameter to hand out.
struct KtParamIterator {
  const KtNodeEntry* entry;
  uint32_t position;
};

// The caller owns the iterator and gives it back through KiParamIteratorDestroy. A failed
// allocation comes out as null, which the other iterator calls take as an iterator at its end.
KI_API KtParamIterator* KiNodeEntryGetParamIterator(const KtNodeEntry* e) {
  if (!e) return nullptr;
  return NoThrow("KiNodeEntryGetParamIterator()", static_cast<KtParamIterator*>(nullptr), [&] {
    return new KtParamIterator{e, 0};
  });
}

KI_API const KtParamEntry* KiParamIteratorGetNext(KtParamIterator* iter) {
  // The end does not move the position, so further calls keep returning null.
  if (!iter || iter->position >= iter->entry->nparams) return nullptr;
  return &iter->entry->params[iter->position++];
}

// True as soon as the last parameter has been handed out, before KiParamIteratorGetNext returns
// its first null.
KI_API bool KiParamIteratorFinished(const KtParamIterator* iter) {
  return !iter || iter->position >= iter->entry->nparams;
}

KI_API void KiParamIteratorDestroy(KtParamIterator* iter) { delete iter; }
