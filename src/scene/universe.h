// The scene container of a session: every node, the light and object lists, the built-in
// nodes, the name and override maps, the ignore list and the queue of node references that
// scene files leave for later. Made at session begin, destroyed at session end.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/spin_lock.h"
#include "ki/node_entry.h"

namespace kivrel {

class SimpleHash;
struct NodeReferenceQueue;

struct Universe {
  std::vector<KtNode*> nodes;  // creation order
  SpinLock nodes_lock;
  std::vector<KtNode*> objects;  // the shapes of the scene root's object list
  SpinLock objects_lock;
  std::vector<KtNode*> lights;
  void* light_tree = nullptr;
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
  KtList* retired_ignore_lists = nullptr;  // replaced lists, kept until the end
  KtCritSec ignore_lock = nullptr;
  NodeReferenceQueue* references = nullptr;
};

// The universe of the open session, or null.
Universe* TheUniverse();

}  // namespace kivrel
