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
#include "scene/universe.h"

namespace kivrel {
namespace {

using Gone = std::unordered_map<const KtNode*, KtString>;

void Warn(const KtNode* node, const KtParamEntry* p, KtString gone) {
  KiMsgWarning("%s: parameter %s named node %s, which was destroyed -- dropped", NodeName(node),
               p->name.c_str(), gone.c_str());
}

void MarkModified(KtNode* node, const KtNodeEntry* e, uint32_t i) {
  if (!node->param_flags) return;
  node->param_flags[i] |= kParamModified;
  node->param_flags[e->nparams] |= kParamModified;
}

void DropInArray(KtNode* node, const KtNodeEntry* e, uint32_t i, const Gone& gone) {
  const KtArray* array = ParamArray(node, e, &e->params[i]);
  if (!array || array->type != KI_TYPE_NODE || !array->data) return;
  auto** elements = static_cast<KtNode**>(array->data);
  for (uint64_t k = 0, n = ArrayElementCount(array); k < n; ++k) {
    const auto it = gone.find(elements[k]);
    if (it == gone.end()) continue;
    elements[k] = nullptr;
    MarkModified(node, e, i);
    Warn(node, &e->params[i], it->second);
  }
}

void DropInNode(KtNode* node, const Gone& gone) {
  const KtNodeEntry* e = node->getNodeEntry();
  if (!e) return;
  for (uint32_t i = 0; i < e->nparams; ++i) {
    const KtParamEntry* p = &e->params[i];
    if (p->type == KI_TYPE_ARRAY) {
      DropInArray(node, e, i, gone);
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
  NodeDropLinks(
      node, [&](const KtNode* source) { return gone.count(source) != 0; },
      [&](uint32_t i, const KtNode* source) { Warn(node, &e->params[i], gone.at(source)); });
}

}  // namespace

void KeepDestroyedNode(Universe* u, KtNode* node, KtString name) {
  std::lock_guard<SpinLock> hold(u->destroyed_lock);
  u->destroyed.emplace_back(node, name);
}

void DropDestroyedReferences(Universe* u) {
  if (!u || u->destroyed.empty()) return;
  Gone gone(u->destroyed.begin(), u->destroyed.end());
  for (KtNode* node : UniverseNodeSnapshot(u)) DropInNode(node, gone);
  FreeDestroyedNodes(u);
}

void FreeDestroyedNodes(Universe* u) {
  std::lock_guard<SpinLock> hold(u->destroyed_lock);
  for (const auto& [node, name] : u->destroyed) KiFree(node);
  u->destroyed.clear();
}

}  // namespace kivrel
