// A singly linked list of pointers with a count. Its record and nodes come from a MemPool
// when one is given (and then go with the pool), else from the library's allocator. The list
// has no lock: its owner serialises changes.
#pragma once

#include <cstdint>

namespace kivrel {
struct MemPool;
}

// The list is a public type: node types declare their parameters into one.
struct ListNode {
  void* data;  // never null
  ListNode* next;
};

struct KtList {
  uint32_t count;
  ListNode* head;
  ListNode* tail;
  kivrel::MemPool* pool;  // owns the record and the nodes when set
};

namespace kivrel {

// An empty list, or null after the error "List: can't allocate KtList".
KtList* ListCreate(MemPool* pool);
// Appends data at the tail; null data is ignored.
void ListAdd(KtList* list, void* data);
// Unlinks the first node holding data; an absent pointer changes nothing.
void ListDelete(KtList* list, void* data);
// A new list holding the source's pointers in order (not copies of what they point to).
KtList* ListCopy(MemPool* pool, const KtList* source);
// Frees the nodes and the record of a list on the heap; a pool's list is left to the pool.
void ListDestroy(KtList* list);

inline bool ListEmpty(const KtList* list) { return !list || list->count == 0; }
inline uint32_t ListSize(const KtList* list) { return list ? list->count : 0; }
inline ListNode* ListHead(const KtList* list) { return list ? list->head : nullptr; }
inline ListNode* ListTail(const KtList* list) { return list ? list->tail : nullptr; }

inline bool ListMember(const KtList* list, const void* data) {
  if (!list || !data) return false;
  for (const ListNode* n = list->head; n; n = n->next)
    if (n->data == data) return true;
  return false;
}

// True when every pointer of a is in b; a list equals itself and two null lists are equal.
// The counts are not compared, so a list equals any list that holds all its pointers.
inline bool ListEqual(const KtList* a, const KtList* b) {
  if (a == b) return true;
  if (!a) return ListEmpty(b);
  for (const ListNode* n = a->head; n; n = n->next)
    if (!ListMember(b, n->data)) return false;
  return true;
}

}  // namespace kivrel
