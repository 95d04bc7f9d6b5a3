// The queue of node references that wait for the nodes they name.
#include "scene/node_references.h"

#include <cstring>

#include "core/list.h"
#include "core/strings.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/thread.h"
#include "scene/array.h"
#include "scene/link.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_decl.h"
#include "scene/universe.h"
#include "scene/value_calls.h"

namespace kivrel {
namespace {

// Holds references to nodes that may not exist yet and settles them once those nodes can be found.
// A record made by NodeReferenceCreate is filled in by its maker and handed to QueueNodeReference,
// which owns it from then on, even when it cannot be queued. ResolveNodeReferences tries each
// record through Settle and frees those that are done; the rest wait for another pass, and
// NodeReferenceQueueDestroy reports what is left. Adding, resolving and dropping run under the
// queue's lock, taken for a scope by this class.
class QueueLock {
 public:
  explicit QueueLock(NodeReferenceQueue* queue) : queue_(queue) { KiCritSecEnter(&queue_->lock); }
  ~QueueLock() { KiCritSecLeave(&queue_->lock); }

 private:
  NodeReferenceQueue* queue_;
};

const KtNodeEntry* EntryOf(const KtNode* node) { return node ? NodeEntryAt(node->entry_index) : nullptr; }

// Whether the selector names a declared STRING parameter of the target.
bool TargetIsString(const NodeReference* record) {
  const KtNodeEntry* entry = EntryOf(record->target);
  const KtParamEntry* param = entry ? NodeEntryFindParam(entry, record->selector) : nullptr;
  return param && param->type == KI_TYPE_STRING;
}

// The caller holds the queue's lock. Capacity grows 1, 2, 4, 8 and so on; when growth fails, the
// old array and count stay valid, and the record remains the caller's to free.
bool Append(NodeReferenceQueue* queue, NodeReference* record) {
  if (queue->count == queue->capacity) {
    uint32_t capacity = queue->capacity ? queue->capacity * 2 : 1;
    void* grown = KiRealloc(queue->records, capacity * sizeof(NodeReference*));
    if (!grown) return false;
    queue->records = static_cast<NodeReference**>(grown);
    queue->capacity = capacity;
  }
  queue->records[queue->count++] = record;
  return true;
}

// The array element that the reader left empty gets the node, provided the parameter still
// holds an array of that shape and kind: the recorded data address may have been reused.
void FillArrayElement(const NodeReference* record, KtNode* source) {
  KtParamValue value;
  if (!record->target || !NodeGetParamValue(record->target, record->selector, KI_TYPE_ARRAY, &value)) return;
  KtArray* array = value.ARRAY;
  // The address alone proves little, so kind and shape are compared as well: a record made for 4
  // elements is skipped if the array now has 8. A mismatch leaves the array as it is.
  if (!array || array->data != record->array_data) return;
  // The store below writes a raw pointer, which fits only arrays whose elements are pointers.
  bool pointers = array->type == KI_TYPE_NODE || array->type == KI_TYPE_POINTER;
  if (!pointers || array->nelements != record->element_count || array->nkeys != record->key_count) return;
  if (record->element_index >= ArrayElementCount(array)) return;
  static_cast<void**>(array->data)[record->element_index] = source;
}

// Settles one reference when its source exists (or its target is a STRING); false when it
// must wait.
bool Settle(NodeReference* record) {
  int component = -1;
  KtNode* source = LookUpLinkSource(record->source, &component);
  if (!source) {
    // A STRING parameter needs no node: when nothing bears the name, the text itself is the value.
    // Any other target keeps waiting.
    if (!TargetIsString(record)) return false;
    NodeSetStrValue(record->target, record->selector, record->source);
    return true;
  }
  // Array elements are finished here even if FillArrayElement declined the store; the array has
  // changed since the record was made, so waiting would not help.
  if (record->array_element) {
    FillArrayElement(record, source);
    return true;
  }
  if (RefuseHostPointer(record->target, record->selector, record->source, record->line)) return true;
  const KtNodeEntry* entry = EntryOf(source);
  bool output_is_node =
      entry && (entry->output_type == KI_TYPE_POINTER || entry->output_type == KI_TYPE_NODE);
  // A plain reference stores the node's pointer. An explicit link, or a source whose output is
  // itself a node or pointer, goes on to be linked, so that the parameter takes the source's
  // output.
  if (!record->link && !output_is_node) {
    KtParamValue value;
    value.PTR = source;
    if (record->target) NodeSetParamValue(record->target, record->selector, KI_TYPE_POINTER, &value);
    return true;
  }
  char letter[2];
  LinkComponentLetter(source, component, letter);
  // Counts as settled after the warning, because a later pass could not supply the missing target.
  if (!record->target) {
    const char* name = KiNodeGetName(source);
    KiMsgWarning("cannot link node %s into a NULL node", name ? name : "");
    return true;
  }
  LinkNodeParam(record->target, source, letter, record->selector.c_str());
  return true;
}

bool OnIgnoreList(const Universe* universe, const KtString& name) {
  if (!universe) return false;
  for (const ListNode* n = ListHead(universe->ignore_list); n; n = n->next)
    if (std::strcmp(static_cast<const char*>(n->data), name.c_str()) == 0) return true;
  return false;
}

void ReportUnresolved(const NodeReferenceQueue* queue, const NodeReference* record) {
  if (OnIgnoreList(queue->universe, record->source)) return;
  const char* holder = KiNodeGetName(record->target);
  KiMsgWarning("[ksf] line %u: %s.%s: unresolved reference to '%s'", record->line + 1, holder ? holder : "",
               record->selector.c_str(), record->source.c_str());
}

}  // namespace

NodeReferenceQueue* NodeReferenceQueueCreate(Universe* universe) {
  auto* queue = static_cast<NodeReferenceQueue*>(KiMalloc(sizeof(NodeReferenceQueue)));
  if (!queue) return nullptr;
  // KiMalloc gives raw memory, so the members are constructed in place; the lock is set up
  // separately and is closed by NodeReferenceQueueDestroy.
  new (queue) NodeReferenceQueue();
  queue->universe = universe;
  KiCritSecInit(&queue->lock);
  return queue;
}

// Takes no lock, so no other thread may still be using the queue. The universe and the target
// nodes must still exist, since the report reads the ignore list and the holders' names.
void NodeReferenceQueueDestroy(NodeReferenceQueue* queue) {
  if (!queue) return;
  for (uint32_t i = 0; i < queue->count; ++i) {
    ReportUnresolved(queue, queue->records[i]);
    KiFree_func(queue->records[i]);
  }
  KiFree_func(queue->records);
  KiCritSecClose(&queue->lock);
  KiFree_func(queue);
}

NodeReference* NodeReferenceCreate() {
  auto* record = static_cast<NodeReference*>(KiMalloc(sizeof(NodeReference)));
  // Zero fill gives a record with no target that is neither a link nor an array element, so the
  // maker sets just the fields that apply.
  if (record) std::memset(static_cast<void*>(record), 0, sizeof(NodeReference));
  return record;
}

void QueueNodeReference(NodeReferenceQueue* queue, NodeReference* record) {
  if (!record) return;
  // A reference to ks::NULL_ never waits: a STRING target receives that text, any other target
  // keeps its value, and the record is freed at once.
  if (record->source == ks::NULL_) {
    if (TargetIsString(record)) NodeSetStrValue(record->target, record->selector, ks::NULL_);
    KiFree_func(record);
    return;
  }
  bool queued = false;
  if (queue) {
    QueueLock lock(queue);
    queued = Append(queue, record);
  }
  // Reached with a null queue or after failed growth; the caller has given the record up, so it
  // must be freed here.
  if (!queued) KiFree_func(record);
}

void ResolveNodeReferences(NodeReferenceQueue* queue) {
  if (!queue) return;
  QueueLock lock(queue);
  uint32_t i = 0;
  while (i < queue->count) {
    NodeReference* record = queue->records[i];
    if (!Settle(record)) {
      ++i;
      continue;
    }
    KiFree_func(record);
    // The last record fills the gap and `i` stays put so that it is tried next: settling a in [a,
    // b, c] leaves [c, b] with i still 0. Records therefore do not keep their order.
    queue->records[i] = queue->records[--queue->count];
  }
}

// Discards the target's waiting records without a report, so that no later pass writes through its
// pointer. The remaining ones close up in order: dropping A from targets A, B, A leaves B in slot
// 0 and a count of 1. `kept` never passes `i`, so no unread record is overwritten.
void DropNodeReferences(NodeReferenceQueue* queue, const KtNode* target) {
  if (!queue) return;
  QueueLock lock(queue);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < queue->count; ++i) {
    if (queue->records[i]->target == target)
      KiFree_func(queue->records[i]);
    else
      queue->records[kept++] = queue->records[i];
  }
  queue->count = kept;
}

uint32_t NodeReferenceCount(const NodeReferenceQueue* queue) { return queue ? queue->count : 0; }

// True means the parameter must not be written; Settle then treats the reference as done, so the
// warning is not repeated on later passes.
bool RefuseHostPointer(const KtNode* target, const KtString& selector, const KtString& source,
                       uint32_t line) {
  if (!IsHostPointer(target, selector.c_str())) return false;
  const char* holder = KiNodeGetName(target);
  KiMsgWarning("[ksf] line %u: %s.%s: ignoring node '%s': only the host sets this pointer", line + 1,
               holder ? holder : "", selector.c_str(), source.c_str());
  return true;
}

}  // namespace kivrel
