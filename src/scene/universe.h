// The scene container of a session: every node, the light and object lists, the built-in
// nodes, the name and override maps, the ignore list and the queue of node references that
// scene files leave for later. Made at session begin, destroyed at session end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/spin_lock.h"
#include "ki/node_entry.h"

namespace kivrel {

class SimpleHash;
struct NodeReferenceQueue;

struct Universe {
  // Creation order. A destroyed node leaves a null behind, so that destruction costs the
  // same for any number of nodes; the nulls are squeezed out once they outnumber the nodes.
  // Walks skip them; live_nodes counts the others.
  std::vector<KtNode*> nodes;
  uint32_t live_nodes = 0;
  SpinLock nodes_lock;
  std::vector<KtNode*> objects;  // the shapes of the scene root's object list
  SpinLock objects_lock;
  std::vector<KtNode*> lights;
  void* light_tree = nullptr;
  // Set when a light comes or goes after the tree was built: a tree kept past its render (free
  // mode) would still name a destroyed light, so it serves no query until the next render.
  std::atomic<bool> light_tree_stale{false};
  SpinLock lights_lock;

  KtNode* options = nullptr;
  KtNode* root = nullptr;
  KtNode* default_shader = nullptr;
  std::atomic<KtNode*> bad_shader{nullptr};
  KtCritSec bad_shader_lock = nullptr;

  std::atomic<uint32_t> shader_count{0};
  std::atomic<uint32_t> shape_count{0};
  bool writing_scene = false;
  bool scene_data_preserved = true;

  SimpleHash* name_map = nullptr;
  SimpleHash* override_map = nullptr;
  KtList* ignore_list = nullptr;           // interned names that creation and lookup skip
  KtList* retired_ignore_lists = nullptr;  // the replaced lists (each a KtList*), kept until the end
  KtCritSec ignore_lock = nullptr;
  NodeReferenceQueue* references = nullptr;
  // Records of nodes the host destroyed, with their names, kept until the references to them
  // are dropped (destroyed_nodes.h).
  std::vector<std::pair<KtNode*, KtString>> destroyed;
  SpinLock destroyed_lock;
  // Interned names of node types that scene files used but no plug-in installs: each is
  // reported once a session. Kept apart from the ignore list, so that a type installed later
  // is read again.
  std::unordered_set<const void*> reported_types;
  SpinLock reported_lock;
  SpinLock names_lock;  // renames check and re-key the name map as one step
  // Where the instances that expansions made lead: from each procedural enclosing an instance
  // of a procedural to that procedural, counted, and each such instance with its edges. A cycle
  // that runs through the contents of several procedurals is found as its last instance is
  // made, whichever expands first (ginstance.cpp).
  struct InstanceReach {
    std::mutex lock;
    std::unordered_map<const KtNode*, std::unordered_map<const KtNode*, uint32_t>> edges;
    std::unordered_map<const KtNode*, std::pair<const KtNode*, std::vector<const KtNode*>>> by_instance;
  } instance_reach;

  // Appends a shape to the scene root's object list and points the root's "obj_list" at it.
  void addObject(KtNode* node);
  // Points the root's "obj_list" at the object list again, marking it set; under objects_lock.
  void touchObjectList();
  uint32_t getNumNodes();
  uint32_t getNumShaders() const { return shader_count.load(); }
  // The light nodes, or 0 while the options ignore lights.
  uint32_t getNumLights();
};

// Made by session begin after the node types are installed; destroyed by session end, which
// destroys every node, the options node last. Null when the universe cannot be made.
Universe* UniverseCreate();
void UniverseDestroy(Universe* universe);
// Installs the universe of the open session (null to clear it).
void SetTheUniverse(Universe* universe);
// A copy of the node list without its nulls, taken under its lock, for walks that may create
// or destroy nodes.
std::vector<KtNode*> UniverseNodeSnapshot(Universe* universe);
// Appends a node to the node list; removes one, false when it is not in the list.
void UniverseAddNode(Universe* universe, KtNode* node);
bool UniverseRemoveNode(Universe* universe, KtNode* node);

// The universe of the open session, or null.
Universe* TheUniverse();
// The same, but null while no session is open (during session begin and end, say).
Universe* ActiveUniverse();

}  // namespace kivrel
