// The scene container: its making and its end, which takes every node with it.
#include "scene/universe.h"

#include <mutex>

#include "core/list.h"
#include "core/runtime.h"
#include "core/simple_hash.h"
#include "core/strings.h"
#include "ki/thread.h"
#include "scene/destroyed_nodes.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/scene_services.h"

namespace kivrel {
namespace {

// Holds the one universe of the session in an atomic pointer, and keeps the node, object and light
// bookkeeping behind it. A node joins the list with its slot number stored in it, and removal goes
// straight to that slot and leaves a null. Counts and snapshots therefore work from the live
// entries, under the same lock that guards adding and removing.
std::atomic<Universe*> g_universe{nullptr};

}  // namespace

Universe* TheUniverse() { return g_universe.load(std::memory_order_acquire); }

Universe* ActiveUniverse() {
  return TheRuntime().active.load(std::memory_order_acquire) ? TheUniverse() : nullptr;
}

void SetTheUniverse(Universe* universe) { g_universe.store(universe, std::memory_order_release); }

Universe* UniverseCreate() {
  auto* u = new Universe();
  u->name_map = new SimpleHash();
  u->override_map = new SimpleHash();
  KiCritSecInit(&u->bad_shader_lock);
  KiCritSecInit(&u->ignore_lock);
  u->references = NodeReferenceQueueCreate(u);
  return u;
}

// Nodes go after the maps, so that no destruction re-keys a map being freed, and the options
// node goes last: destroying a camera or a shader clears the options' references to it.
void UniverseDestroy(Universe* u) {
  if (!u) return;
  NodeReferenceQueueDestroy(u->references);
  u->references = nullptr;
  u->objects.clear();
  delete u->name_map;
  delete u->override_map;
  u->name_map = u->override_map = nullptr;
  for (KtNode* node : u->nodes)
    if (node && node != u->options) NodeDestroy(u, node, false);
  if (u->options) NodeDestroy(u, u->options, false);
  FreeDestroyedNodes(u);
  u->lights.clear();
  u->nodes.clear();
  ReleaseIgnoreLists(u);
  KiCritSecClose(&u->ignore_lock);
  KiCritSecClose(&u->bad_shader_lock);
  delete u;
}

std::vector<KtNode*> UniverseNodeSnapshot(Universe* u) {
  if (!u) return {};
  std::lock_guard<SpinLock> hold(u->nodes_lock);
  std::vector<KtNode*> live;
  live.reserve(u->live_nodes);
  for (KtNode* node : u->nodes)
    if (node) live.push_back(node);
  return live;
}

void UniverseAddNode(Universe* u, KtNode* node) {
  std::lock_guard<SpinLock> hold(u->nodes_lock);
  node->list_index = uint32_t(u->nodes.size());
  u->nodes.push_back(node);
  ++u->live_nodes;
}

namespace {

// The caller holds nodes_lock. Packing in place is sound because `kept` never passes the slot
// being read; order survives and each moved node gets its new index, so [A, null, B] becomes [A,
// B] with B at 1.
void SqueezeNodeList(Universe* u) {
  uint32_t kept = 0;
  for (KtNode* node : u->nodes)
    if (node) {
      node->list_index = kept;
      u->nodes[kept++] = node;
    }
  u->nodes.resize(kept);
}

}  // namespace

bool UniverseRemoveNode(Universe* u, KtNode* node) {
  std::lock_guard<SpinLock> hold(u->nodes_lock);
  const uint32_t i = node->list_index;
  // A node whose stored index is out of range or names another node's slot is refused before
  // anything changes, so a second removal cannot lower live_nodes twice.
  if (i >= u->nodes.size() || u->nodes[i] != node) return false;
  u->nodes[i] = nullptr;
  --u->live_nodes;
  // With 3000 slots and 1400 live nodes, the 1600 holes pass both tests and the list is squeezed;
  // with 5000 slots and 3000 live, the 2000 holes stay.
  const size_t holes = u->nodes.size() - u->live_nodes;
  if (holes > 1024 && holes > u->live_nodes) SqueezeNodeList(u);
  return true;
}

uint32_t Universe::getNumNodes() {
  std::lock_guard<SpinLock> hold(nodes_lock);
  return live_nodes;
}

uint32_t Universe::getNumLights() {
  if (g_options && g_options->ignore_lights) return 0;
  std::lock_guard<SpinLock> hold(lights_lock);
  return uint32_t(lights.size());
}

void Universe::touchObjectList() {
  if (!root) return;
  const KtNodeEntry* e = root->getNodeEntry();
  const KtParamEntry* p = NodeEntryFindParam(e, ks::obj_list);
  if (!p || p->type != KI_TYPE_POINTER) return;
  KtParamValue v;
  // The value is the address of the vector member itself, not of its elements, so it stays valid
  // when push_back reallocates.
  v.PTR = &objects;
  ParamWrite(root, e, p, v);
  NodeMarkParamSet(root, p->index);
}

// The shape is stored even while there is no root; touchObjectList then returns without writing.
void Universe::addObject(KtNode* node) {
  std::lock_guard<SpinLock> hold(objects_lock);
  objects.push_back(node);
  touchObjectList();
}

}  // namespace kivrel
