// Scene nodes: an instance of a node type with its own block of parameter values, one flag
// byte per parameter and, when linked, a table of links.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ki/node_entry.h"
#include "scene/node_entry.h"

struct KtUserParamEntry;

namespace kivrel {
struct Universe;
}

struct KtNode {
  KtUserParamEntry* m_user_entries;  // null when none
  uint16_t m_num_user_entries;
  std::atomic<uint8_t> state;  // kivrel::NodeState
  uint32_t entry_index;        // index of the node's entry in the node-type table
  uintptr_t instance_source;   // the node this one was copied from as an instance; low bit: a
                               // procedural's instance of a child it had already loaded
  uint8_t* param_flags;        // nparams bytes, then the summary byte
  uintptr_t local_data;        // the type's private data; low bit: disabled
  void* values;                // structure layout, or one 16-byte slot a parameter
  void* links;                 // one 32-byte slot a parameter; null while unlinked
  KtNode* proc_owner;          // the procedural whose expansion made this node
  uint32_t list_index;         // the node's place in the universe's node list

  // The node's type; null when its index names no slot.
  KtNodeEntry* getNodeEntry() const { return kivrel::NodeEntryAt(entry_index); }
  void* getLocalData() const { return reinterpret_cast<void*>(local_data & ~uintptr_t(1)); }
  // The shape data of an initialised shape (its local data); null for other kinds.
  void* object() const {
    const KtNodeEntry* e = getNodeEntry();
    return e && e->type == KI_NODE_SHAPE ? getLocalData() : nullptr;
  }
  // The flag byte of the "shader" parameter of a shape; 0 for a node without one.
  uint8_t getShaderFlags() const;
};

namespace kivrel {

enum class NodeState : uint8_t { kCreated = 0, kInitializing = 1, kInitialized = 2, kUpdated = 3 };

// Bits of a parameter's flag byte; the summary byte uses kParamModified.
enum ParamFlag : uint8_t {
  kParamModified = 1,   // changed since the node was last updated
  kParamSet = 2,        // set explicitly (PARAM_OVERRIDDEN); cleared when the default returns
  kParamInherited = 4,  // the value comes from the owning procedural
  kParamCopied = 8,     // copied from the instance source
  // The value is as it was given: "shader_gamma" has not been applied to it yet. Every write
  // of a value sets it and the update that converts the colour clears it, so a link, which
  // marks the parameter modified, never converts a value twice; the scene writer reads it to
  // write back the value as given.
  kParamGammaPending = 16,
};

constexpr uintptr_t kLowBit = 1;

inline void* NodeLocalData(const KtNode* node) {
  return reinterpret_cast<void*>(node->local_data & ~kLowBit);
}
inline bool NodeDisabled(const KtNode* node) { return node->local_data & kLowBit; }
inline KtNode* NodeInstanceSource(const KtNode* node) {
  return reinterpret_cast<KtNode*>(node->instance_source & ~kLowBit);
}

// The sizes of a node's value block and flag array. A node that may become another type in
// place is made large enough for both.
struct NodeSizes {
  uint32_t values;
  uint32_t flags;
};
NodeSizes SizesFor(const KtNodeEntry* entry);
// Adds to the calling thread's node memory (negative when memory goes).
void AddNodeMemory(int64_t bytes);

// The flag marks of a successful write of parameter i (its modified, set and gamma-pending
// bits, and the summary's modified bit).
void NodeMarkParamSet(KtNode* node, uint32_t i);

// A new node of the named type (name or "_synonym"), registered in the universe; the one
// options node when the type is "options". Null, after the warning "node \"%s\" is not
// installed", for an unknown type; null silently for an ignored one or when memory runs out
// (after the allocation message, with nothing left behind).
KtNode* NodeCreate(Universe* universe, KtString type);
// Destroys a node; checked destruction (the host's, a type's uninstallation, a procedural's
// clean-up) refuses the options node, the scene root and the default shader. True when the
// node was destroyed.
bool NodeDestroy(Universe* universe, KtNode* node, bool checked);
// Sets parameter i to its declared default: flags modified and gamma-pending, not set.
void NodeSetParamDefault(KtNode* node, uint32_t i);

// Gives the node a new name through its "name" parameter and re-keys the universe's name
// map: the old name leaves it and a non-empty new one enters it; a null or empty name leaves
// the node unnamed. Refused, with the warning "can't rename node \"%s\" to \"%s\": name
// already in use", when another node has the name; the options node keeps "options" (any
// other name is ignored silently). True when the node has the name afterwards. Flags are the
// caller's.
bool NodeRename(KtNode* node, KtString name);
// The node's name, the empty text for an unnamed node.
const char* NodeName(const KtNode* node);
// How a message names a node: its name, or for an unnamed node its type and its place in the
// universe's node list, and the procedural that made it ("unnamed sphere #12 in p").
std::string NodeLabel(const KtNode* node);

// The fallback shader "ki_bad_shader", made on first use.
KtNode* GetDefaultShader(Universe* universe);
// Marks on a procedural's child that the procedural set its common parameter i; the child's
// index of that parameter, or -1 when nothing was marked.
int NodeMarkInheritedParam(KtNode* child, KtNode* parent, int i);

}  // namespace kivrel
