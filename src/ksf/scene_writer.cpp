// KiKSFWrite: the nodes of the active universe as a scene file, one block a node.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/call_gate.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/time_string.h"
#include "core/version.h"
#include "ki/array.h"
#include "ki/ksf.h"
#include "ki/math.h"
#include "ki/msg.h"
#include "ki/node_entry.h"
#include "ksf/ksf_output.h"
#include "ksf/value_writer.h"
#include "scene/array.h"
#include "scene/destroyed_nodes.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/node_jobs.h"
#include "scene/node_queries.h"
#include "scene/options.h"
#include "scene/override.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "scene/user_params.h"

namespace kivrel {
namespace {

constexpr uint32_t kProgressEvery = 0x3FFF;  // blocks between two progress lines, minus one

bool Same(const KtString& a, const KtString& b) { return a.handle() == b.handle(); }

bool IsShader(const KtNodeEntry* entry) { return entry->type == KI_NODE_SHADER; }

const LinkSlot* LinkSlotOf(const KtNode* node, uint32_t index) {
  return node->links ? static_cast<const LinkSlot*>(node->links) + index : nullptr;
}

bool SlotHasLink(const LinkSlot* slot) {
  if (!slot) return false;
  if (slot->word[1] == kLinkWholeMode) return LinkWordIsSet(slot->word[0]);
  for (LinkWord w : slot->word)
    if (LinkWordIsSet(w)) return true;
  return false;
}

// A value line goes with the link lines unless the whole parameter is linked and the value
// was not set: a light or a camera reads the value and not the link.
bool WritesValueLine(uint8_t type, const LinkSlot* slot, bool value_writes) {
  const bool linked_whole = slot && slot->word[1] == kLinkWholeMode && LinkWordIsSet(slot->word[0]);
  return value_writes || type == KI_TYPE_ARRAY || !linked_whole;
}

// An array set to no elements is a value (a camera's empty "matrix" still replaces its
// "position"); an array whose data was released, or that lost it, is not.
bool ArrayIsNull(const KtArray* a) {
  return !a || !IsParamType(a->type) || (ArrayElementCount(a) > 0 && !a->data);
}

bool ValueIsNull(const KtParamValue& value, uint8_t type) {
  switch (type) {
    case KI_TYPE_STRING:
      return value.STR.handle() == nullptr;
    case KI_TYPE_MATRIX:
      return value.pMTX == nullptr;
    case KI_TYPE_ARRAY:
      return ArrayIsNull(value.ARRAY);
    default:
      return false;
  }
}

// An empty array where the type declares none, or an empty one, is the default too: node
// initialisation leaves such arrays behind that nobody set.
bool IsEmptyDefault(const KtParamEntry* p, const KtParamValue& value) {
  if (p->type != KI_TYPE_ARRAY || !value.ARRAY || ArrayElementCount(value.ARRAY) != 0) return false;
  const KtArray* d = p->default_value.ARRAY;
  return !d || ArrayElementCount(d) == 0;
}

// A shape's "shader" holding only the built-in reflection shader is its default.
bool IsDefaultShaderList(const KtParamEntry* p, const KtParamValue& value) {
  if (p->type != KI_TYPE_ARRAY || !Same(p->name, ks::shader)) return false;
  const KtArray* a = value.ARRAY;
  if (!a || a->type != KI_TYPE_NODE || ArrayElementCount(a) != 1 || !a->data) return false;
  const KtNode* only = *static_cast<KtNode* const*>(a->data);
  return only && Same(NodeNameHandle(only), ks::ki_default_reflection_shader);
}

// The value of a declared parameter as written: inherited values come from the innermost
// expanded procedural that set them.
KtParamValue ReadForWriting(const KsfWriteContext& context, const KtNode* node, const KtNodeEntry* entry,
                            const KtParamEntry* p) {
  KtParamValue value = ParamRead(node, entry, p);
  if ((node->param_flags[p->index] & kParamInherited) && !context.stack.empty())
    WriteInheritedParamValue(node, context.stack.data(), uint32_t(context.stack.size()), p->index, &value);
  return value;
}

bool UsesInstanceRule(const KtNode* node, const KtNodeEntry* entry) {
  const auto state = NodeState(node->state.load());
  const bool initialised = state == NodeState::kInitialized || state == NodeState::kUpdated;
  if (initialised && node->instance_source && !IsShader(entry)) return true;
  return !initialised && Same(entry->name, ks::ginstance);
}

bool SkippedOnOptions(const KtNode* node, const KtParamEntry* p) {
  const Universe* u = TheUniverse();
  return u && node == u->options && (Same(p->name, ks::threads) || Same(p->name, ks::ignore_list));
}

// Whether the ordinary rule writes the value: not null and not a default left out.
bool OrdinaryWritesValue(const KtNode* node, const KtParamEntry* p, const KtParamValue& value) {
  if (ValueIsNull(value, uint8_t(p->type))) return false;
  const bool is_default = ParamValueEqual(value, p->default_value, uint8_t(p->type)) ||
                          IsDefaultShaderList(p, value) || IsEmptyDefault(p, value);
  if (!is_default) return true;
  const Universe* u = TheUniverse();
  return !(u && node == u->options) && (node->param_flags[p->index] & kParamSet);
}

// Whether the instance rule writes the value: set on a node without a source, else unlike the
// source's.
bool InstanceWritesValue(const KtNode* node, const KtNode* source, const KtParamEntry* p,
                         const KtParamValue& value) {
  if (!source) return node->param_flags[p->index] & kParamSet;
  const KtNodeEntry* source_entry = source->getNodeEntry();
  const KtParamEntry* sp = source_entry->param(p->index);
  const KtParamValue theirs =
      sp && sp->type == p->type ? ParamRead(source, source_entry, sp) : KtParamValue();
  if (ParamValueEqual(value, theirs, uint8_t(p->type))) return false;
  return !ValueIsNull(value, uint8_t(p->type));
}

using ArrayHolder = std::unique_ptr<KtArray, decltype(&KiArrayDestroy)>;

// Update keeps a shape's light and shadow groups as sets ordered by address, an order that
// changes from one session to the next; they are written in the order their nodes were made,
// so that a file read back writes the same text. Null when the value is written as it is.
ArrayHolder InCreationOrder(const KtNodeEntry* entry, const KtParamEntry* p, KtParamValue* value) {
  ArrayHolder copy(nullptr, KiArrayDestroy);
  const KtArray* a = value->ARRAY;
  const bool group = Same(p->name, ks::light_group) || Same(p->name, ks::shadow_group);
  if (entry->type != KI_NODE_SHAPE || p->type != KI_TYPE_ARRAY || !group || !a || a->type != KI_TYPE_NODE ||
      !a->data || a->nkeys != 1 || a->nelements < 2)
    return copy;
  copy.reset(KiArrayCopy(a));
  if (!copy || !copy->data) return ArrayHolder(nullptr, KiArrayDestroy);
  auto* nodes = static_cast<KtNode**>(copy->data);
  std::stable_sort(nodes, nodes + copy->nelements, [](const KtNode* x, const KtNode* y) {
    return x && (!y || x->list_index < y->list_index);
  });
  value->ARRAY = copy.get();
  return copy;
}

void WriteDeclaredParams(KsfWriteContext& context, const KtNode* node, const KtNodeEntry* entry) {
  const bool instance_rule = UsesInstanceRule(node, entry);
  const KtNode* source = IsShader(entry) ? nullptr : NodeInstanceSource(node);
  for (uint32_t i = 0; i < entry->nparams; ++i) {
    const KtParamEntry* p = &entry->params[i];
    if (Same(p->name, ks::name)) continue;
    if (!instance_rule && (p->type == KI_TYPE_POINTER || SkippedOnOptions(node, p))) continue;
    KtParamValue value = ReadForWriting(context, node, entry, p);
    const LinkSlot* slot = LinkSlotOf(node, i);
    const bool value_writes =
        instance_rule ? InstanceWritesValue(node, source, p, value) : OrdinaryWritesValue(node, p, value);
    if (!value_writes && !SlotHasLink(slot)) continue;
    const ArrayHolder ordered = InCreationOrder(entry, p, &value);
    const char** enums = p->type == KI_TYPE_ENUM ? p->enum_list : nullptr;
    KsfWriteParam(context, uint8_t(p->type), enums, p->name, slot, value, !instance_rule && IsShader(entry),
                  node, WritesValueLine(uint8_t(p->type), slot, value_writes));
  }
}

const char* CategoryWord(uint8_t category) {
  switch (category) {
    case KI_USERDEF_CONSTANT:
      return "constant";
    case KI_USERDEF_UNIFORM:
      return "uniform";
    case KI_USERDEF_VARYING:
      return "varying";
    case KI_USERDEF_INDEXED:
      return "indexed";
    default:
      return nullptr;
  }
}

bool IsDisabled(const KtUserParamEntry& record) {
  return record.category == KI_USERDEF_UNDEFINED || record.name.empty();
}

// The index list that an indexed declaration adds for itself is declared with it.
bool IsIndexCompanion(const KtUserParamEntry& record) {
  return record.category == KI_USERDEF_CONSTANT && record.index >= 0;
}

// A pointer is written as the name of the node it points to; any other pointer is the host's
// and has no text.
const KtNode* PointedNode(KsfWriteContext& context, const void* pointer) {
  Universe* u = TheUniverse();
  if (!pointer || !u) return nullptr;
  // Gathered again when the scene has grown since: procedurals expanded by this write.
  if (!context.nodes.contains(pointer) && context.nodes.size() != u->live_nodes)
    for (const KtNode* n : UniverseNodeSnapshot(u)) context.nodes.insert(n);
  return context.nodes.contains(pointer) ? static_cast<const KtNode*>(pointer) : nullptr;
}

// The value of a user parameter as written: a pointer to a node as that node.
std::pair<uint8_t, KtParamValue> UserValueForWriting(KsfWriteContext& context,
                                                     const KtUserParamEntry& record) {
  const uint8_t type = UserParamEffectiveType(&record);
  if (type != KI_TYPE_POINTER) return {type, record.value};
  KtParamValue node;
  node.NODE = const_cast<KtNode*>(PointedNode(context, record.value.PTR));
  return {node.NODE ? uint8_t(KI_TYPE_NODE) : type, node};
}

// An indexed parameter and its index list stand or fall together.
bool UserParamWritable(const KtNode* holder, const KtNode* node, const KtUserParamEntry& record) {
  if (!KsfValueWritable(node, record.name, UserParamEffectiveType(&record), record.value)) return false;
  if (record.index < 0 || uint32_t(record.index) >= holder->m_num_user_entries) return true;
  const KtUserParamEntry& partner = holder->m_user_entries[record.index];
  return KsfValueReadsBack(UserParamEffectiveType(&partner), partner.value);
}

void WriteUserParam(KsfWriteContext& context, const KtNode* holder, const KtNode* node,
                    const KtUserParamEntry& record) {
  const char* category = CategoryWord(record.category);
  if (!category) {
    KiMsgError("[ksf] unrecognized user-defined parameter type for parameter %s!", record.name.c_str());
    return;
  }
  if (!UserParamWritable(holder, node, record)) return;
  KsfOutput& out = *context.output;
  if (!IsIndexCompanion(record)) {
    out.puts(" ");
    if (record.type == KI_TYPE_ARRAY)
      out.printf("declare %s %s ARRAY %s\n", record.name.c_str(), category,
                 kParamTypes[record.array_type].name);
    else
      out.printf("declare %s %s %s\n", record.name.c_str(), category, kParamTypes[record.type].name);
    ++context.line;
  }
  const auto [type, value] = UserValueForWriting(context, record);
  KsfWriteParam(context, type, nullptr, record.name, nullptr, value, false, node, true);
}

// The node's own user parameters, then those up its procedural owners; each name once.
void WriteUserParams(KsfWriteContext& context, const KtNode* node) {
  std::vector<const char*> written;
  for (const KtNode* holder = node; holder; holder = holder->proc_owner) {
    for (uint32_t i = 0; i < holder->m_num_user_entries; ++i) {
      const KtUserParamEntry& record = holder->m_user_entries[i];
      if (IsDisabled(record) ||
          std::find(written.begin(), written.end(), record.name.handle()) != written.end())
        continue;
      written.push_back(record.name.handle());
      WriteUserParam(context, holder, node, record);
    }
  }
}

// An override keeps the lines that a scene file gave for a node not yet made; it goes back as
// an override entry per line, so the reader records it the same way.
void WriteOverride(KsfWriteContext& context, const KtNode* node) {
  const KtNodeEntry* entry = node->getNodeEntry();
  const KtString target = ParamString(node, entry, &entry->params[kOverrideNodeName]);
  const uint32_t lines = OverrideLineCount(node);
  if (target.empty() || lines == 0) return;
  KsfOutput& out = *context.output;
  out.puts("override\n{\n");
  for (uint32_t i = 0; i < lines; ++i) {
    std::string text = OverrideLineText(node, i);
    // Blanks at the end of a line are no part of its value, and each round would add one.
    while (!text.empty() && std::strchr("\n\r \t", text.back())) text.pop_back();
    if (text.empty()) continue;
    out.puts(" ");
    KsfWriteName(out, target.c_str());
    out.puts(" ");
    out.puts(text);
    out.puts("\n");
  }
  out.puts("}\n\n");
}

// The keys a shape is written with: a "matrix" it was given, else its record's (an initialised
// shape's "matrix" has been consumed into it), composed with the keys of every procedural being
// expanded around it, innermost first. The given matrix goes first because the record keeps a
// key rebuilt from its decomposition (curved motion), which read back and rebuilt again would
// not give the same floats. Inside an expansion the parameter may hold keys already composed
// by an earlier write, and an instance's record keeps the keys it was given: both take the
// record. The node then holds what was written.
uint32_t OwnKeys(const KsfWriteContext& context, const KtNode* node, const KtNodeEntry* entry, KtMatrix* m,
                 uint32_t capacity, bool* changed) {
  const KtParamEntry* p = NodeEntryFindParam(entry, ks::matrix);
  const uint8_t flags = p ? node->param_flags[p->index] : 0;
  const bool own = context.stack.empty() && !node->instance_source;
  const KtArray* given = p && p->type == KI_TYPE_ARRAY && (flags & (own ? kParamSet : kParamModified))
                             ? ParamArray(node, entry, p)
                             : nullptr;
  const bool whole = given && given->data && given->type == KI_TYPE_MATRIX && given->nelements > 0;
  auto keys = TheShapeValueHooks().record_keys;
  if (!whole || !own) {
    if (const uint32_t n = keys ? keys(node, m, capacity) : 0; n != 0) {
      *changed = true;
      return n;
    }
  }
  if (whole) {
    const uint32_t n = std::min<uint32_t>(given->nkeys, capacity);
    for (uint32_t k = 0; k < n; ++k) KiArrayGetMtx(given, k * given->nelements, m[k]);
    return n;
  }
  std::memset(m[0], 0, sizeof(KtMatrix));
  for (int i = 0; i < 4; ++i) m[0][i][i] = 1;
  return 1;
}

uint32_t ComposeWithStack(const KsfWriteContext& context, const KtNode* node, KtMatrix* m, uint32_t n) {
  // An instance of a procedural places the contents with its target's keys as well as its own.
  auto keys = TheShapeValueHooks().placement_keys;
  KtMatrix parent[255];
  for (auto it = context.stack.rbegin(); keys && it != context.stack.rend(); ++it) {
    const uint32_t pn = keys(*it, parent, 255);
    if (pn == 0) continue;
    if (pn >= 2 && pn != n)
      KiMsgError(
          "[ksf] writing .ksf: node %s has different number of matrix keys than its parent %s (%d versus %d)",
          NodeName(node), NodeName(*it), int(n), int(pn));
    for (uint32_t k = 0; k < n; ++k) {
      KtMatrix product;
      KiM4Mult(product, m[k], parent[pn == 1 ? 0 : std::min(k, pn - 1)]);
      std::memcpy(m[k], product, sizeof(KtMatrix));
    }
  }
  return n;
}

// The node an instance draws: an initialised instance's source, else its "node" parameter.
const KtNode* InstanceReference(const KtNode* node, const KtNodeEntry* entry) {
  if (const KtNode* source = NodeInstanceSource(node)) return source;
  if (!Same(entry->name, ks::ginstance)) return nullptr;
  const KtParamEntry* p = KiNodeEntryLookUpParameterKtString(entry, ks::node);
  return p ? ParamRead(node, entry, p).NODE : nullptr;
}

// An instance draws its reference in the reference's own space, but a reference that a
// procedural made is written in the file's space, with its owners' keys applied. The
// instance's keys take those keys back out: each becomes the inverse of the owners' product,
// innermost owner first, followed by the instance's own key.
bool UndoReferenceOwners(const KsfWriteContext& context, const KtNode* node, const KtNodeEntry* entry,
                         KtMatrix* m, uint32_t n) {
  const KtNode* reference = context.open_procs ? InstanceReference(node, entry) : nullptr;
  auto keys = TheShapeValueHooks().placement_keys;
  const auto own_xform = TheShapeValueHooks().instance_own_xform;
  if (!reference || !reference->proc_owner || !keys || (own_xform && own_xform(node))) return false;
  std::vector<KtMatrix> owners(n);
  for (KtMatrix& o : owners) KiM4Identity(o);
  KtMatrix owner_keys[255];
  for (const KtNode* owner = reference->proc_owner; owner; owner = owner->proc_owner) {
    const uint32_t on = keys(owner, owner_keys, 255);
    if (on == 0) continue;
    if (on >= 2 && on != n) {
      KiMsgWarning(
          "[ksf] writing .ksf: ginstance node %s has different number of matrix keys than its reference %s "
          "(%d versus %d)",
          NodeName(node), NodeName(reference), int(n), int(on));
      continue;
    }
    for (uint32_t k = 0; k < n; ++k) {
      KtMatrix product;
      KiM4Mult(product, owners[k], owner_keys[on == 1 ? 0 : k]);
      std::memcpy(owners[k], product, sizeof(KtMatrix));
    }
  }
  for (uint32_t k = 0; k < n; ++k) {
    KtMatrix inverse, product;
    KiM4Invert(owners[k], inverse);
    KiM4Mult(product, inverse, m[k]);
    std::memcpy(m[k], product, sizeof(KtMatrix));
  }
  return true;
}

void TakeRecordKeys(const KsfWriteContext& context, KtNode* node, const KtNodeEntry* entry) {
  const KtParamEntry* p = NodeEntryFindParam(entry, ks::matrix);
  if (!p || p->type != KI_TYPE_ARRAY) return;
  KtMatrix m[255];
  bool changed = false;
  uint32_t n = OwnKeys(context, node, entry, m, 255, &changed);
  if (!context.stack.empty()) {
    n = ComposeWithStack(context, node, m, n);
    changed = true;
  }
  changed |= UndoReferenceOwners(context, node, entry, m, n);
  if (!changed) return;
  KtArray* array = KiArrayAllocate(1, uint8_t(n), KI_TYPE_MATRIX);
  if (!array) return;
  for (uint32_t k = 0; k < n; ++k) KiArraySetMtx(array, k, m[k]);
  if (!NodeSetArrayValue(node, ks::matrix, array)) {
    KiArrayDestroy(array);
    return;
  }
  node->param_flags[p->index] &= uint8_t(~kParamModified);
}

const char* TypeWord(const KtNode* node, const KtNodeEntry* entry) {
  if (!IsShader(entry) && node->instance_source) return "ginstance";
  return entry->name.c_str();
}

void WriteBlock(KsfWriteContext& context, KtNode* node, const KtNodeEntry* entry) {
  KsfOutput& out = *context.output;
  if (!context.stack.empty()) out.printf("### created by %s\n", NodeName(context.stack.back()));
  out.printf("%s\n{\n", TypeWord(node, entry));
  const Universe* u = TheUniverse();
  const char* name = NodeName(node);
  if (*name && node != u->options) {
    out.puts(" name ");
    KsfWriteName(out, name);
    out.puts("\n");
  }
  if (!IsShader(entry) && NodeInstanceSource(node)) {
    out.puts(" node ");
    KsfWriteName(out, NodeName(NodeInstanceSource(node)));
    out.puts("\n");
    // An initialised instance has its target's type, so its own "inherit_xform" is not among
    // the parameters written below.
    if (const auto own = TheShapeValueHooks().instance_own_xform; own && own(node))
      out.puts(" inherit_xform off\n");
  }
  if (entry->type == KI_NODE_SHAPE) TakeRecordKeys(context, node, entry);
  WriteDeclaredParams(context, node, entry);
  WriteUserParams(context, node);
  if (IsShader(entry) && node->instance_source) {
    out.puts(" @before ");
    const char* before = NodeName(NodeInstanceSource(node));
    *before ? KsfWriteName(out, before) : out.puts("NULL");
    out.puts("\n");
  }
  out.puts("}\n\n");
  out.flushBlock();
}

// The scene root and the built-in shaders, which every session makes for itself.
bool IsSessionNode(const KtNode* node) {
  const Universe* u = TheUniverse();
  if (u && node == u->root) return true;
  const KtString name = NodeNameHandle(node);
  return Same(name, ks::ki_bad_shader) || Same(name, ks::ki_default_reflection_shader);
}

// Every node but the session's own is written, even one that draws nothing (an instance
// without a "node", a list without members), so that a reference to it still resolves when
// the file is read back.
bool Skipped(const KsfWriteContext& context, const KtNode* node) {
  return IsSessionNode(node) || (node->proc_owner && context.stack.empty());
}

// Frees the array data of the node, for a host that only exports: the scene is not held twice.
// Data kept in the array's own record stays there.
void ReleaseArrays(KtNode* node, const KtNodeEntry* entry) {
  for (uint32_t i = 0; i < entry->nparams; ++i) {
    const KtParamEntry* p = &entry->params[i];
    if (p->type != KI_TYPE_ARRAY) continue;
    KtArray* array = ParamArray(node, entry, p);
    if (!array || !array->data) continue;
    if (array->type == KI_TYPE_ARRAY) {
      auto* subs = static_cast<KtArray**>(array->data);
      for (uint64_t k = 0, n = ArrayElementCount(array); k < n; ++k) KiArrayDestroy(subs[k]);
    }
    if (!ArrayDataIsInline(array) && !(array->storage & array_storage::kPool)) KiFree_func(array->data);
    array->data = nullptr;
    array->nelements = 0;
    array->nkeys = 1;
    array->type = KI_TYPE_NONE;
  }
}

struct WalkCounts {
  uint32_t blocks = 0;
};

// The procedural that a node expands in place: a procedural itself, or an instance of one.
KtNode* ExpandedProcedural(KtNode* node, const KtNodeEntry* entry) {
  if (Same(entry->name, ks::procedural)) return NodeInstanceSource(node) ? NodeInstanceSource(node) : node;
  if (!Same(entry->name, ks::ginstance)) return nullptr;
  const KtParamEntry* p = KiNodeEntryLookUpParameterKtString(entry, ks::node);
  KtNode* target = p ? ParamRead(node, entry, p).NODE : nullptr;
  const KtNodeEntry* te = target ? target->getNodeEntry() : nullptr;
  return te && Same(te->name, ks::procedural) ? target : nullptr;
}

void WriteNodes(KsfWriteContext& context, const std::vector<KtNode*>& list, bool open_procs,
                WalkCounts& counts);

// The node is initialised with expansion forced, and what its procedural made is written in
// its place, composed with its keys. False when it made nothing (a procedural initialised
// earlier without expanding): the node is then written as itself, so that it is not lost.
bool WriteExpanded(KsfWriteContext& context, KtNode* node, KtNode* procedural, WalkCounts& counts) {
  if (g_options) {
    const bool forced = std::exchange(g_options->procedural_force_expand, true);
    InitializeNode(node);
    g_options->procedural_force_expand = forced;
  } else {
    InitializeNode(node);
  }
  std::vector<KtNode*> made;
  const auto collect = TheShapeValueHooks().collect_contents;
  if (!collect || collect(procedural, &made) == 0) return false;
  context.stack.push_back(node);
  WriteNodes(context, made, true, counts);
  context.stack.pop_back();
  return true;
}

void WriteNodes(KsfWriteContext& context, const std::vector<KtNode*>& list, bool open_procs,
                WalkCounts& counts) {
  const bool release = !open_procs && !(g_options && g_options->preserve_scene_data);
  for (KtNode* node : list) {
    const KtNodeEntry* entry = node->getNodeEntry();
    if (!entry || !(uint32_t(entry->type) & context.mask)) continue;
    // What a procedural made is written only inside its expansion, and never expanded on its
    // own as well: an instance that the scene-file cache made would otherwise stand twice.
    const bool owned_outside = node->proc_owner && context.stack.empty();
    KtNode* procedural = open_procs && !owned_outside ? ExpandedProcedural(node, entry) : nullptr;
    const bool expanded = procedural && WriteExpanded(context, node, procedural, counts);
    if (expanded) {
      // its contents stand in its place
    } else if (entry->type == KI_NODE_OVERRIDE) {
      WriteOverride(context, node);
    } else if (!Skipped(context, node)) {
      WriteBlock(context, node, entry);
      if ((++counts.blocks & kProgressEvery) == 0)
        MsgInfoMask(KI_LOG_LOADING, "[ksf] %d nodes ...", int(counts.blocks));
    }
    // The session's own nodes hold nothing of the host's scene: released, the root's time
    // samples would be found broken by whatever prepares it next.
    if (release && !IsSessionNode(node)) ReleaseArrays(node, entry);
  }
}

std::vector<KtNode*> LightSnapshot(Universe* universe) {
  std::lock_guard<SpinLock> hold(universe->lights_lock);
  return universe->lights;
}

void WriteHeader(KsfOutput& out) {
  const std::time_t now = std::time(nullptr);
  char when[64] = {};
  ctime_r(&now, when);
  when[std::strcspn(when, "\n")] = '\0';
  out.printf("### exported: %s\n", when);
  out.printf("### from:     %s\n", VersionBanner());
  if (*HostApplicationName()) out.printf("### host app: %s\n", HostApplicationName());
  out.puts("\n\n\n");
}

// The write behind KiKSFWrite, from the open of the file to its close.
int WriteScene(Universe* universe, const char* filename, uint32_t mask, bool open_procs, bool binary) {
  KsfOutput out;
  if (!out.open(filename)) return -1;
  universe->writing_scene = true;
  // Released data stays released: a later write that preserves cannot bring it back.
  const bool preserve = g_options && g_options->preserve_scene_data;
  if (!preserve && !open_procs) universe->scene_data_preserved = false;

  WriteHeader(out);
  const bool to_stdout = std::string_view(filename) == "-";
  KiMsgInfo("[ksf] writing scene to %s (mask=0x%X) ...", to_stdout ? "stdout" : filename, mask);
  KiMsgTab(1);
  const auto start = std::chrono::steady_clock::now();
  KsfWriteContext context{&out, mask, binary, 0, {}, open_procs};
  WalkCounts counts;
  const std::vector<KtNode*> list =
      mask == KI_NODE_LIGHT ? LightSnapshot(universe) : UniverseNodeSnapshot(universe);
  // The options node is one of the universe's nodes: even an empty scene writes its options
  // block and counts it, so that the file reloads with the same settings.
  WriteNodes(context, list, open_procs, counts);
  KiMsgTab(-1);
  const auto usecs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  TimeString elapsed;
  KiMsgInfo("[ksf] wrote %llu bytes, %u nodes in %s", static_cast<unsigned long long>(out.bytesWritten()),
            counts.blocks, elapsed.format(uint64_t(usecs.count()), TimeString::kPadNone, 2));
  return out.close() ? 0 : -1;
}

}  // namespace

}  // namespace kivrel

using namespace kivrel;

KI_API int KiKSFWrite(const char* filename, uint32_t mask, bool open_procs, bool binary) {
  Universe* universe = TheUniverse();
  if (!universe) return -1;
  if (!filename || !*filename) {
    KiMsgError("[ksf] can't write scene, no filename supplied");
    return -1;
  }
  const SceneCallGuard guard("KiKSFWrite()");
  if (!guard) return -1;
  const int result = NoThrow("KiKSFWrite()", -1, [&] {
    DropDestroyedReferences(universe);
    return WriteScene(universe, filename, mask, open_procs, binary);
  });
  universe->writing_scene = false;
  return result;
}
