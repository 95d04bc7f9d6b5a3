// The references to destroyed nodes, dropped before anything reads them.
#include "scene/destroyed_nodes.h"

#include <mutex>
#include <unordered_map>

#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/array.h"
#include "scene/link.h"
#include "scene/node.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "scene/user_params.h"

namespace kivrel {
namespace {

using Gone = std::unordered_map<const KtNode*, KtString>;

// The destroyed node's name comes from the string kept with it, so its memory is not read for the
// message.
void Warn(const KtNode* node, const char* param, KtString gone) {
  KiMsgWarning("%s: parameter %s named node %s, which was destroyed -- dropped", NodeName(node), param,
               gone.c_str());
}
void Warn(const KtNode* node, const KtParamEntry* p, KtString gone) { Warn(node, p->name.c_str(), gone); }

// param_flags has one slot per parameter and one more for the node as a whole: with 5 parameters,
// slots 0 to 4 are theirs and slot 5 is the node's. Nodes without flags are skipped.
void MarkModified(KtNode* node, const KtNodeEntry* e, uint32_t i) {
  if (!node->param_flags) return;
  node->param_flags[i] |= kParamModified;
  node->param_flags[e->nparams] |= kParamModified;
}

// Clears the array's elements that name a destroyed node; whether there was one.
bool DropInArray(KtNode* node, const KtArray* array, const char* param, const Gone& gone) {
  if (!array || array->type != KI_TYPE_NODE || !array->data) return false;
  auto** elements = static_cast<KtNode**>(array->data);
  bool dropped = false;
  for (uint64_t k = 0, n = ArrayElementCount(array); k < n; ++k) {
    // Compares addresses only and never reads through the element, which may point at a destroyed
    // node.
    const auto it = gone.find(elements[k]);
    if (it == gone.end()) continue;
    // The slot is nulled, not removed, so the array keeps its length and the other elements their
    // index.
    elements[k] = nullptr;
    dropped = true;
    Warn(node, param, it->second);
  }
  return dropped;
}

// User parameters have no slot in param_flags, so a drop here is reported but marks nothing
// modified.
void DropInUserParams(KtNode* node, const Gone& gone) {
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    KtUserParamEntry& u = node->m_user_entries[i];
    if (u.category == KI_USERDEF_UNDEFINED) continue;
    if (UserParamHoldsArray(&u)) {
      DropInArray(node, u.value.ARRAY, u.name.c_str(), gone);
    } else if (u.type == KI_TYPE_NODE) {
      const auto it = gone.find(u.value.NODE);
      if (it == gone.end()) continue;
      u.value.NODE = nullptr;
      Warn(node, u.name.c_str(), it->second);
    }
  }
}

// The node kept beside the values: a shader's before-node, or what an instance was copied
// from. An instance whose source went shows nothing: its record, which shares the source's
// geometry, is released and the node disabled; enabled again, it is made from what it copied.
void DropSource(KtNode* node, const KtNodeEntry* e, const Gone& gone) {
  const auto it = gone.find(NodeInstanceSource(node));
  if (it == gone.end()) return;
  // Cleared for every node type, so a later pass does not look up the same address again.
  node->instance_source = 0;
  if (e->type == KI_NODE_SHADER) {
    Warn(node, "@before", it->second);
    return;
  }
  KiMsgWarning("%s: the node it is an instance of, %s, was destroyed -- disabled", NodeName(node),
               it->second.c_str());
  if (e->type != KI_NODE_SHAPE) return;
  // The hook may be unset. It runs before local_data is overwritten.
  if (auto release = TheShapeValueHooks().release_record) release(node);
  node->local_data = kLowBit;
  // The release store makes the new local_data visible to a thread that reads kCreated with
  // acquire order.
  node->state.store(uint8_t(NodeState::kCreated), std::memory_order_release);
}

void DropInNode(KtNode* node, const Gone& gone) {
  const KtNodeEntry* e = node->getNodeEntry();
  if (!e) return;
  for (uint32_t i = 0; i < e->nparams; ++i) {
    const KtParamEntry* p = &e->params[i];
    if (p->type == KI_TYPE_ARRAY) {
      // Elements are changed in place, without ParamWrite, so the modified marks are set only if
      // one was dropped.
      if (DropInArray(node, ParamArray(node, e, p), p->name.c_str(), gone)) MarkModified(node, e, i);
    } else if (p->type == KI_TYPE_NODE) {
      const auto it = gone.find(ParamRead(node, e, p).NODE);
      if (it == gone.end()) continue;
      KtParamValue none{};
      none.NODE = nullptr;
      ParamWrite(node, e, p, none);
      MarkModified(node, e, i);
      Warn(node, p, it->second);
    }
  }
  // The first callback selects links by source, the second reports them. gone.at throws for an
  // unknown source, so the second must receive only sources that the first accepted.
  NodeDropLinks(
      node, [&](const KtNode* source) { return gone.count(source) != 0; },
      [&](uint32_t i, const KtNode* source) { Warn(node, &e->params[i], gone.at(source)); });
  DropInUserParams(node, gone);
  DropSource(node, e, gone);
}

}  // namespace

// Each node may be handed over once: every entry is freed later, so a duplicate would be freed
// twice.
void KeepDestroyedNode(Universe* u, KtNode* node, KtString name) {
  std::lock_guard<SpinLock> hold(u->destroyed_lock);
  u->destroyed.emplace_back(node, name);
}

void DropDestroyedReferences(Universe* u) {
  if (!u || u->destroyed.empty()) return;
  Gone gone(u->destroyed.begin(), u->destroyed.end());
  for (KtNode* node : UniverseNodeSnapshot(u)) DropInNode(node, gone);
  // Freed last, because the pass recognises nodes by address, and a freed address could be given
  // to a new node.
  FreeDestroyedNodes(u);
}

// Drops no references itself, so whoever calls it directly must be done with everything that may
// still point at these nodes.
void FreeDestroyedNodes(Universe* u) {
  std::lock_guard<SpinLock> hold(u->destroyed_lock);
  for (const auto& [node, name] : u->destroyed) KiFree(node);
  u->destroyed.clear();
}

}  // namespace kivrel
