// Node creation, defaults, names and destruction.
#include "scene/node.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/list.h"
#include "core/runtime.h"
#include "core/simple_hash.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/thread.h"
#include "scene/common_params.h"
#include "scene/destroyed_nodes.h"
#include "scene/metadata_store.h"
#include "scene/node_jobs.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/scene_services.h"
#include "scene/universe.h"

// The index of "shader" differs from type to type, so it is looked up through the common-parameter
// table of the node's own entry. A node with no entry, a node that is not a shape and a shape type
// without the parameter all give 0.
uint8_t KtNode::getShaderFlags() const {
  const KtNodeEntry* e = getNodeEntry();
  if (!e || e->type != KI_NODE_SHAPE) return 0;
  const KtParamEntry* p = kivrel::CommonParamEntry(e, kivrel::kShapeCommonShader);
  return p ? param_flags[p->index] : 0;
}

namespace kivrel {

// The extra flag byte is the summary byte at index nparams. Each size is the larger of the two
// types' taken separately: a type with 320 value bytes and 20 parameters whose target has 256 and
// 40 gets 320 value bytes and 41 flag bytes. ConvertNodeInPlace depends on this, since it never
// reallocates.
NodeSizes SizesFor(const KtNodeEntry* e) {
  NodeSizes s{e->value_bytes, e->nparams + 1};
  if (const KtNodeEntry* target = NodeEntryConversionTarget(e)) {
    s.values = std::max(s.values, target->value_bytes);
    s.flags = std::max(s.flags, target->nparams + 1);
  }
  return s;
}

// A negative amount is passed as its unsigned two's-complement value, so the addition wraps round
// and subtracts. A thread without statistics counts nothing.
void AddNodeMemory(int64_t bytes) {
  ThreadStats* stats = GetThreadStats();
  if (stats) StatAdd(stats, stats->node_memory, uint64_t(bytes));
}

namespace {

bool IsIgnored(const Universe* u, KtString type) { return u && ListMember(u->ignore_list, type.handle()); }

// The lock keeps the render pointer in place between the null test and the read of its state.
bool OptionsBlockedByRender() {
  Runtime& rt = TheRuntime();
  std::lock_guard<SpinLock> hold(rt.render_lock);
  return rt.render && rt.render->state.load(std::memory_order_acquire) > 0;
}

// Each block is requested only if the one before it succeeded, so a non-null flags pointer means
// that all three exist. On failure nothing stays allocated and the memory count is untouched.
KtNode* AllocateNode(const KtNodeEntry* e) {
  const NodeSizes sizes = SizesFor(e);
  void* record = KiMalloc(sizeof(KtNode));
  // At least one byte is requested, because a null result for a zero size would be taken for
  // running out of memory.
  void* values = record ? KiMalloc(std::max<uint32_t>(sizes.values, 1)) : nullptr;
  void* flags = values ? KiMalloc(sizes.flags) : nullptr;
  if (!flags) {
    KiFree(values);
    KiFree(record);
    return nullptr;
  }
  // Value initialisation leaves links, owner, instance source and user parameters null and the
  // state at created. The zeroed values matter too: NodeSetParamDefault releases whatever array
  // pointer it finds in a slot before it stores the default.
  auto* node = new (record) KtNode{};
  memset(values, 0, sizes.values);
  memset(flags, 0, sizes.flags);
  node->values = values;
  node->param_flags = static_cast<uint8_t*>(flags);
  node->entry_index = e->index;
  AddNodeMemory(int64_t(sizeof(KtNode) + sizes.values + sizes.flags));
  return node;
}

// The options' "camera", read and written through its storage.
const KtParamEntry* OptionsParam(const Universe* u, KtString name) {
  return u->options ? NodeEntryFindParam(u->options->getNodeEntry(), name) : nullptr;
}

// Makes a new camera the options' camera only when none is there and none was set explicitly. The
// parameter is marked modified but not set, so the choice still counts as automatic.
void AdoptFirstCamera(Universe* u, KtNode* camera) {
  const KtParamEntry* p = OptionsParam(u, ks::camera);
  if (!p) return;
  const KtNodeEntry* oe = u->options->getNodeEntry();
  if ((u->options->param_flags[p->index] & kParamSet) || ParamRead(u->options, oe, p).NODE) return;
  KtParamValue v;
  v.NODE = camera;
  ParamWrite(u->options, oe, p, v);
  u->options->param_flags[p->index] |= kParamModified;
}

// Runs once the defaults are in place, so whoever reaches the node through the universe's lists
// finds its values filled in.
void Register(Universe* u, KtNode* node, const KtNodeEntry* e) {
  UniverseAddNode(u, node);
  switch (e->type) {
    case KI_NODE_SHADER:
      u->shader_count.fetch_add(1);
      break;
    case KI_NODE_SHAPE:
      u->shape_count.fetch_add(1);
      break;
    case KI_NODE_LIGHT: {
      std::lock_guard<SpinLock> hold(u->lights_lock);
      u->lights.push_back(node);
      u->light_tree_stale.store(true, std::memory_order_release);
      break;
    }
    case KI_NODE_OPTIONS:
      // The pointer is set before the rename. From then on NodeRename refuses any name but
      // "options" for this node, and that is the name given here.
      u->options = node;
      SetOptionsData(node->values);
      NodeRename(node, ks::options);
      NodeMarkParamSet(node, e->m_poffset2);
      break;
    case KI_NODE_CAMERA:
      AdoptFirstCamera(u, node);
      break;
    default:
      break;
  }
}

template <class T>
bool EraseOne(std::vector<T*>& list, SpinLock& lock, T* item) {
  std::lock_guard<SpinLock> hold(lock);
  auto it = std::find(list.begin(), list.end(), item);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Does nothing unless the options' parameter still points at this very node, so destroying one
// camera leaves a reference to another alone.
void ClearOptionsNodeParam(Universe* u, KtString name, const KtNode* node) {
  const KtParamEntry* p = OptionsParam(u, name);
  if (!p || ParamRead(u->options, u->options->getNodeEntry(), p).NODE != node) return;
  KtParamValue none;
  ParamWrite(u->options, u->options->getNodeEntry(), p, none);
  // Clearing the flags as well drops the set mark, which would otherwise stop AdoptFirstCamera
  // from taking the next camera created.
  if (name == ks::camera) u->options->param_flags[p->index] = 0;
}

// What the universe keeps about a node of this kind goes with it.
void Unregister(Universe* u, KtNode* node, const KtNodeEntry* e, bool checked) {
  switch (e->type) {
    case KI_NODE_OPTIONS:
      u->options = nullptr;
      SetOptionsData(nullptr);
      break;
    case KI_NODE_CAMERA:
      ClearOptionsNodeParam(u, ks::camera, node);
      break;
    case KI_NODE_LIGHT:
      // Only checked destruction edits the light list; the stale mark on the light tree is raised
      // in both cases.
      if (checked) EraseOne(u->lights, u->lights_lock, node);
      u->light_tree_stale.store(true, std::memory_order_release);
      break;
    case KI_NODE_SHAPE:
      u->shape_count.fetch_sub(1);
      break;
    case KI_NODE_SHADER:
      ClearOptionsNodeParam(u, ks::background, node);
      ClearOptionsNodeParam(u, ks::atmosphere, node);
      u->shader_count.fetch_sub(1);
      break;
    case KI_NODE_OVERRIDE:
      if (u->override_map) {
        const KtParamEntry* target = NodeEntryFindParam(e, ks::node_name);
        KtString key = target && target->type == KI_TYPE_STRING ? ParamString(node, e, target) : KtString();
        // The map entry goes only if it leads to this node, as another override may hold the same
        // key.
        if (!key.empty() && u->override_map->lookup(key) == node) u->override_map->remove(key);
      }
      break;
    default:
      break;
  }
  if (u->bad_shader.load() == node) u->bad_shader.store(nullptr);
  if (u->default_shader == node) u->default_shader = nullptr;
  if (u->root == node) u->root = nullptr;
}

// Frees the values that the node owns, parameter by parameter.
void ReleaseValues(KtNode* node, const KtNodeEntry* e) {
  // Only arrays and matrices are freed here. Links on array elements are freed for each parameter
  // while the link table still exists, so this must run before FreeRecord.
  for (uint32_t i = 0; i < e->nparams; ++i) {
    const KtParamEntry* p = &e->params[i];
    if (p->type == KI_TYPE_ARRAY) {
      KtArray*& array = ParamArray(node, e, p);
      ParamReleaseArray(array);
      array = nullptr;
      if (node->links) NodeFreeElementLinks(node, i);
    } else if (p->type == KI_TYPE_MATRIX) {
      ParamFreeMatrix(node, e, p);
    }
  }
}

// Frees what the record holds; the record itself too unless `keep` (a node that others may
// still name, whose address must not be reused yet).
void FreeRecord(KtNode* node, const KtNodeEntry* e, bool keep) {
  // The sizes and the link table's share are worked out first, because the calls below free what
  // they are computed from. The amount subtracted mirrors what AllocateNode added, plus the link
  // slots.
  const NodeSizes sizes = SizesFor(e);
  const size_t links = node->links ? sizeof(LinkSlot) * e->nparams : 0;
  NodeFreeUserParams(node);
  NodeFreeLinks(node);
  AddNodeMemory(-int64_t(sizeof(KtNode) + sizes.values + sizes.flags + links));
  KiFree(node->param_flags);
  KiFree(node->values);
  node->param_flags = nullptr;
  node->values = nullptr;
  node->~KtNode();
  if (!keep) KiFree(node);
}

bool Protected(const Universe* u, const KtNode* node) {
  return node == u->options || node == u->root || node == u->default_shader;
}

}  // namespace

// The byte at index nparams is the summary: with 12 parameters, setting parameter 3 writes flags 3
// and 12.
void NodeMarkParamSet(KtNode* node, uint32_t i) {
  node->param_flags[i] |= kParamModified | kParamSet | kParamGammaPending;
  node->param_flags[node->getNodeEntry()->nparams] |= kParamModified;
}

// Works on a fresh zeroed node as well as on one in use, since the old array is released before
// the default replaces it. Bits other than the set mark survive, so marks for inherited or copied
// values remain.
void NodeSetParamDefault(KtNode* node, uint32_t i) {
  const KtNodeEntry* e = node->getNodeEntry();
  const KtParamEntry* p = &e->params[i];
  switch (p->type) {
    case KI_TYPE_ARRAY: {
      KtArray*& array = ParamArray(node, e, p);
      ParamReleaseArray(array);
      array = nullptr;
      if (p->name == ks::shader) {
        Universe* u = TheUniverse();
        KtNode* shader = u ? u->default_shader : nullptr;
        // The default for "shader" is not the declared one but a one-element array holding the
        // universe's default shader, or a null node when there is none.
        array = KiArrayConvert(1, 1, KI_TYPE_NODE, &shader);
      } else {
        // The node gets its own copy, because the declared default belongs to the entry and serves
        // every node of the type.
        array = KiArrayCopy(p->default_value.ARRAY);
      }
      break;
    }
    case KI_TYPE_STRING:
      // The name goes through NodeRename, as a plain write would leave the name map pointing from
      // the old name to this node.
      if (i == e->m_poffset2)
        NodeRename(node, p->default_value.STR);
      else
        ParamString(node, e, p) = p->default_value.STR;
      break;
    default:
      ParamWrite(node, e, p, p->default_value);
      break;
  }
  node->param_flags[i] = uint8_t((node->param_flags[i] & ~kParamSet) | kParamModified | kParamGammaPending);
  node->param_flags[e->nparams] |= kParamModified;
}

KtNode* NodeCreate(Universe* u, KtString type) {
  if (IsIgnored(u, type)) return nullptr;
  bool by_synonym = false;
  // Without a universe the type counts as unknown, so the code below can rely on u being non-null.
  const uint32_t index = u ? FindNodeEntryIndex(type, &by_synonym) : kNoNodeEntry;
  KtNodeEntry* e = NodeEntryAt(index);
  if (!e) {
    KiMsgWarning("node \"%s\" is not installed", type.c_str());
    return nullptr;
  }
  if (by_synonym) KiMsgWarning("node entry \"%s\" is deprecated, use \"%s\"", type.c_str(), e->name.c_str());
  // A second request for options returns the existing node. While a render is active no new one is
  // made, and the result is null if there is none yet.
  if (e->type == KI_NODE_OPTIONS && (u->options || OptionsBlockedByRender())) return u->options;
  KtNode* node = AllocateNode(e);
  if (!node) return nullptr;
  for (uint32_t i = 0; i < e->nparams; ++i) NodeSetParamDefault(node, i);
  e->count.fetch_add(1);
  Register(u, node, e);
  return node;
}

// The order matters throughout: references and the node list let go of the node first, then the
// universe's records, then NodeFinish runs while the values still exist, and only then is the
// memory freed.
bool NodeDestroy(Universe* u, KtNode* node, bool checked) {
  if (!node) return false;
  KtNodeEntry* e = node->getNodeEntry();
  if (checked) {
    if (Protected(u, node)) return false;
    if (u->references) DropNodeReferences(u->references, node);
    if (!UniverseRemoveNode(u, node)) return false;
    if (auto destroying = TheShapeValueHooks().node_destroying) destroying(node);
  }
  Unregister(u, node, e, checked);
  NodeFinish(node);
  if (e->count.load() == 0)
    KiMsgFatal("attempting to decrement a nil counter for '%s' nodes", e->name.c_str());
  e->count.fetch_sub(1);
  // The name is copied out here because both the name map and KeepDestroyedNode need it, the
  // latter after the value block has gone.
  const KtString name = ParamString(node, e, &e->params[e->m_poffset2]);
  if (u->name_map) {
    std::lock_guard<SpinLock> hold(u->names_lock);
    if (!name.empty() && u->name_map->lookup(name) == node) u->name_map->remove(name);
  }
  ReleaseValues(node, e);
  // After checked destruction the bare record stays allocated and is handed to KeepDestroyedNode,
  // so its address cannot be given to a new node meanwhile.
  FreeRecord(node, e, checked);
  if (checked) KeepDestroyedNode(u, node, name);
  return true;
}

bool NodeRename(KtNode* node, KtString name) {
  const KtNodeEntry* e = node->getNodeEntry();
  KtString& slot = ParamString(node, e, &e->params[e->m_poffset2]);
  Universe* u = TheUniverse();
  if (name.empty()) name = ks::empty;
  // The options node reports success only if the requested name is the one it already has.
  if (u && node == u->options && name != ks::options) return slot == name;
  if (slot == name) return true;
  if (!u || !u->name_map) {
    slot = name;
    return true;
  }
  // The search for a holder and the insertion happen under one hold of the lock, so two threads
  // cannot both take the same free name.
  std::lock_guard<SpinLock> hold(u->names_lock);
  if (!name.empty()) {
    const void* holder = u->name_map->lookup(name);
    if (holder && holder != node) {
      KiMsgWarning("can't rename node \"%s\" to \"%s\": name already in use", slot.c_str(), name.c_str());
      return false;
    }
  }
  // The old name is removed only if the map gives it to this node. Without that test, renaming
  // could drop another node's entry.
  if (!slot.empty() && u->name_map->lookup(slot) == node) u->name_map->remove(slot);
  slot = name;
  if (!name.empty()) u->name_map->insert(name, node);
  return true;
}

const char* NodeName(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e ? ParamString(node, e, &e->params[e->m_poffset2]).c_str() : "";
}

std::string NodeLabel(const KtNode* node) {
  if (const char* name = NodeName(node); *name) return name;
  const KtNodeEntry* e = node->getNodeEntry();
  std::string label =
      std::string("unnamed ") + (e ? e->name.c_str() : "node") + " #" + std::to_string(node->list_index);
  // The owner is labelled the same way, so nested procedurals give a chain such as "unnamed sphere
  // #12 in unnamed group #3 in p".
  if (node->proc_owner) label += " in " + NodeLabel(node->proc_owner);
  return label;
}

// The first load is a fast path without the lock. The second, under the lock, catches a shader
// made by another thread while this one waited; the lock already orders it, so a relaxed load is
// enough.
KtNode* GetDefaultShader(Universe* u) {
  if (KtNode* shader = u->bad_shader.load(std::memory_order_acquire)) return shader;
  KiCritSecEnter(&u->bad_shader_lock);
  KtNode* shader = u->bad_shader.load(std::memory_order_relaxed);
  if (!shader && (shader = NodeCreate(u, ks::flat))) {
    NodeRename(shader, ks::ki_bad_shader);
    NodeMarkParamSet(shader, shader->getNodeEntry()->m_poffset2);
    const KtParamEntry* error = OptionsParam(u, KtString("error_color_bad_shader"));
    const KtParamEntry* color = NodeEntryFindParam(shader->getNodeEntry(), ks::color);
    if (error && color && color->type == KI_TYPE_RGB) {
      ParamWrite(shader, shader->getNodeEntry(), color,
                 ParamRead(u->options, u->options->getNodeEntry(), error));
      NodeMarkParamSet(shader, color->index);
    }
    InitializeNode(shader);
    if (RenderPhaseReached(4)) UpdateNode(shader);
    // The pointer is published last, after colour, initialisation and update, so the fast path
    // never returns a half-built shader. If creation failed, null is stored and the next call
    // tries again.
    u->bad_shader.store(shader, std::memory_order_seq_cst);
  }
  KiCritSecLeave(&u->bad_shader_lock);
  return shader;
}

// Parent and child may keep the same common parameter at different indices: if the parent has it
// at 20 and the child at 35, flag 35 is marked and 35 is returned. Node kinds must match, since
// common parameters are numbered within a kind. "matrix" is never marked.
int NodeMarkInheritedParam(KtNode* child, KtNode* parent, int i) {
  const KtNodeEntry* pe = parent->getNodeEntry();
  const KtNodeEntry* ce = child->getNodeEntry();
  const int common = i >= 0 ? CommonParamOf(pe, uint32_t(i)) : -1;
  if (common < 0 || pe->type != ce->type) return -1;
  const KtParamEntry* own = CommonParamEntry(ce, common);
  if (!own || own->name == ks::matrix) return -1;
  // A child's own visibility and its own id stand.
  const bool kept = common == kShapeCommonVisibility || own->name == ks::id;
  if (kept && (child->param_flags[own->index] & kParamSet)) return -1;
  child->param_flags[own->index] |= kParamInherited;
  return own->index;
}

}  // namespace kivrel
