/*
 * Builds and edits the list around one allocation choice: Take draws the record and the nodes from
 * the pool the list remembers, or from the library's allocator when that is null. Freeing follows
 * the same choice, so nodes of a pooled list are only unlinked. Head and tail are both null or
 * both set.
 */
#include "core/list.h"

#include "core/mem_pool.h"
#include "ki/memory.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

void* Take(MemPool* pool, uint64_t bytes) {
  return pool ? MemPoolAlloc(bytes, pool) : KiMalloc_func(bytes, "?", 0, "?");
}

}  // namespace

KtList* ListCreate(MemPool* pool) {
  auto* list = static_cast<KtList*>(Take(pool, sizeof(KtList)));
  if (!list) {
    KiMsgError("List: can't allocate KtList");
    return nullptr;
  }
  *list = KtList{0, nullptr, nullptr, pool};
  return list;
}

void ListAdd(KtList* list, void* data) {
  if (!data) return;
  if (!list) {
    KiMsgError("ListAdd: no list");
    return;
  }
  auto* node = static_cast<ListNode*>(Take(list->pool, sizeof(ListNode)));
  if (!node) {
    KiMsgError("ListAdd: can't allocate ListNode");
    return;
  }
  *node = ListNode{data, nullptr};
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  ++list->count;
}

void ListDelete(KtList* list, void* data) {
  if (!data) return;
  if (!list) {
    KiMsgError("ListDelete: no list");
    return;
  }
  ListNode* prev = nullptr;
  ListNode* node = list->head;
  while (node && node->data != data) {
    prev = node;
    node = node->next;
  }
  if (!node) return;
  (prev ? prev->next : list->head) = node->next;
  // Removing the last node moves the tail back; for a sole node prev is null, so head and tail
  // both end up null.
  if (list->tail == node) list->tail = prev;
  --list->count;
  if (!list->pool) KiFree_func(node);
}

KtList* ListCopy(MemPool* pool, const KtList* source) {
  KtList* copy = ListCreate(pool);
  if (!copy) {
    KiMsgError("ListCopy: can't create list");
    return nullptr;
  }
  // A null source gives an empty list, because ListHead maps null to null.
  for (const ListNode* n = ListHead(source); n; n = n->next) ListAdd(copy, n->data);
  return copy;
}

void ListDestroy(KtList* list) {
  if (!list || list->pool) return;
  for (ListNode* n = list->head; n;) {
    // Read first, since the node's memory is gone after the free.
    ListNode* next = n->next;
    KiFree_func(n);
    n = next;
  }
  KiFree_func(list);
}

}  // namespace kivrel
