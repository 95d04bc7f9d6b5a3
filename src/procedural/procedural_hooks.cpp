// What the scene graph reaches procedurals through: the inheritance marks on their children
// when a common parameter is set on them, their contents for the scene writer, and the
// clean-up when a procedural or one of its children is destroyed.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/strings.h"
#include "procedural/ksf_file_cache.h"
#include "procedural/procedural.h"
#include "procedural/procedural_values.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "shapes/shape_record_ext.h"

namespace kivrel {
namespace {

void MarkChildren(KtNode* procedural, uint16_t index) {
  Procedural* rec = ProceduralOf(procedural);
  if (!rec) return;
  std::lock_guard<SpinLock> hold(rec->lock);
  for (KtNode* child : rec->objects) NodeMarkInheritedParam(child, procedural, index);
}

uint32_t CollectContents(const KtNode* node, std::vector<KtNode*>* out) {
  return out ? ProceduralCollectNodes(ShapeDataOf(node), *out) : 0;
}

// The owner and every procedural around it rebuild their lists without the child.
void LeaveOwner(KtNode* child) {
  KtNode* owner = child->proc_owner;
  Procedural* rec = ProceduralOf(owner);
  if (!rec || NodeInstanceSource(owner)) return;
  {
    std::lock_guard<SpinLock> hold(rec->lock);
    std::erase(rec->objects, child);
    std::erase(rec->others, child);
  }
  for (KtNode* p = owner; p; p = p->proc_owner)
    if (KtShapeData* data = ShapeDataOf(p)) data->rebuild = 1;
  Universe* u = TheUniverse();
  if (KtShapeData* root = u && u->root ? ShapeDataOf(u->root) : nullptr; root && root->rebuild == 0)
    root->rebuild = 2;
}

// What the procedural made, which goes with it: its lists, emptied, so that each child finds
// nothing to leave there (one search of the lists a child made destroying the procedural take
// the square of its size); or, when it kept no record (its expansion at initialisation gave
// nothing to trace), every node that names it as owner.
std::vector<KtNode*> TakeWhatItMade(KtNode* node, Universe* u) {
  std::vector<KtNode*> made;
  if (Procedural* rec = ProceduralOf(node)) {
    std::lock_guard<SpinLock> hold(rec->lock);
    made.reserve(rec->objects.size() + rec->others.size());
    made.insert(made.end(), rec->objects.begin(), rec->objects.end());
    made.insert(made.end(), rec->others.begin(), rec->others.end());
    rec->objects.clear();
    rec->others.clear();
    return made;
  }
  for (KtNode* n : UniverseNodeSnapshot(u))
    if (n->proc_owner == node) made.push_back(n);
  return made;
}

void NodeDestroying(KtNode* node) {
  if (node->proc_owner) {
    if (Universe* u = TheUniverse()) ForgetInstanceReach(u, node);
    LeaveOwner(node);
  }
  if (!IsProceduralNode(node) || NodeInstanceSource(node)) return;
  KsfFileCacheForget(static_cast<const ProceduralValues*>(node->values)->dso);
  Universe* u = TheUniverse();
  for (KtNode* child : TakeWhatItMade(node, u)) NodeDestroy(u, child, true);
}

}  // namespace

void InstallProceduralHooks() {
  ShapeValueHooks& hooks = TheShapeValueHooks();
  hooks.mark_children = MarkChildren;
  hooks.collect_contents = CollectContents;
  hooks.node_destroying = NodeDestroying;
}

}  // namespace kivrel
