// Scene nodes: an instance of a node type with its own block of parameter values, one flag
// byte per parameter and, when linked, a table of links.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki/node_entry.h"

struct KtUserParamEntry;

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
};

namespace kivrel {

enum class NodeState : uint8_t { kCreated = 0, kInitializing = 1, kInitialized = 2, kUpdated = 3 };

// Bits of a parameter's flag byte; the summary byte uses kParamModified.
enum ParamFlag : uint8_t {
  kParamModified = 1,   // changed since the node was last updated
  kParamSet = 2,        // set explicitly (PARAM_OVERRIDDEN); cleared when the default returns
  kParamInherited = 4,  // the value comes from the owning procedural
  kParamCopied = 8,     // copied from the instance source
};

constexpr uintptr_t kLowBit = 1;

inline void* NodeLocalData(const KtNode* node) {
  return reinterpret_cast<void*>(node->local_data & ~kLowBit);
}
inline bool NodeDisabled(const KtNode* node) { return node->local_data & kLowBit; }
inline KtNode* NodeInstanceSource(const KtNode* node) {
  return reinterpret_cast<KtNode*>(node->instance_source & ~kLowBit);
}

}  // namespace kivrel
