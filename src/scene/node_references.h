// Node references in scene text that name nodes not read yet. The scene-file reader queues
// them, and they are settled by name once the outermost load (or a procedural's expansion)
// ends; whatever is left is reported when the session ends.
#pragma once

#include <cstdint>

#include "ki/types.h"

typedef struct KtNode KtNode;

namespace kivrel {

struct Universe;

// One queued reference, 64 bytes.
struct NodeReference {
  KtNode* target;
  KtString selector;      // the parameter as written, possibly with an index and a component
  KtString source;        // the referenced node, possibly with a component ("node.r")
  uint32_t line;          // the scene-file line, counted from 0
  uint8_t array_element;  // the reference fills one element of a NODE or POINTER array
  uint32_t element_index;
  uint32_t element_count;  // the array's shape when the reference was queued
  uint32_t key_count;
  void* array_data;  // the array's data when the reference was queued
  uint8_t link;      // 1: a link (or "@before"); 0: a plain node reference
};
static_assert(sizeof(NodeReference) == 64);

struct NodeReferenceQueue {
  Universe* universe = nullptr;
  NodeReference** records = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  KtCritSec lock = nullptr;
};

// An empty queue of the universe; null after the allocation message.
NodeReferenceQueue* NodeReferenceQueueCreate(Universe* universe);
// Reports each reference still queued, in queue order, with "[ksf] line %u: %s.%s:
// unresolved reference to '%s'" (names on the universe's ignore list silently), frees them
// and the queue. Called when the session ends; null does nothing.
void NodeReferenceQueueDestroy(NodeReferenceQueue* queue);
// A new zeroed record from the library's allocator, for the reader to fill and queue.
NodeReference* NodeReferenceCreate();
// Hands a filled record to the queue, which owns it from then on. A reference to "NULL" is
// not queued: a STRING target is handed the text (and refuses it), and the record is freed.
void QueueNodeReference(NodeReferenceQueue* queue, NodeReference* record);
// Settles every queued reference whose source now exists (and every STRING target);
// the others stay queued.
void ResolveNodeReferences(NodeReferenceQueue* queue);
// Drops the references held by a node that is being destroyed.
void DropNodeReferences(NodeReferenceQueue* queue, const KtNode* target);
// How many references wait.
uint32_t NodeReferenceCount(const NodeReferenceQueue* queue);

// Whether the target parameter is one that only the host sets (IsHostPointer), and so refuses
// the node that scene text names for it, with the warning "[ksf] line %u: %s.%s: ignoring node
// '%s': only the host sets this pointer". `line` counts from 0.
bool RefuseHostPointer(const KtNode* target, const KtString& selector, const KtString& source, uint32_t line);

}  // namespace kivrel
