// The linked list on the general allocator and on a memory pool: appending, copying, removing
// a present and an absent element, and the accessors after each step. A list that could not
// be made is reported through the checks and never read.
#define KI_TEST_FUNCTION ki_function

#include <cstddef>

#include "core/list.h"
#include "core/mem_pool.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// What a check reads through a node that does not exist: a value that fails the check.
const ListNode* const kNoNode = reinterpret_cast<const ListNode*>(&kNoNode);

// The payloads in this suite are char arrays, which makes the cast from the untyped data valid. A
// missing node gives null and is not dereferenced.
const char* DataOf(const ListNode* node) { return node ? static_cast<const char*>(node->data) : nullptr; }
// The checks that use this expect null at the end of the chain. Returning null for a missing node
// would let them pass, so it returns the non-null kNoNode, whose address is compared and never
// read through.
const void* NextOf(const ListNode* node) { return node ? node->next : kNoNode; }

// The texts of the two-element checks, made for the list itself and for its copy.
struct TwoElementTexts {
  // The tables below fill these fields by position. They share one type, so the compiler accepts
  // two swapped texts, and a failure would then be reported under the wrong expression.
  const char* empty;
  const char* size;
  const char* head;
  const char* tail;
  const char* distinct;
  const char* equal;
  const char* head_data;
  const char* tail_data;
  const char* member1;
  const char* member2;
  const char* head_next;
  const char* tail_next;
};

constexpr TwoElementTexts kListTexts = {
    "ListEmpty(list)",
    "ListSize(list)",
    "ListHead(list)",
    "ListTail(list)",
    "ListHead(list) != ListTail(list)",
    "ListEqual(list, list)",
    "(const char*) ListHead(list)->data",
    "(const char*) ListTail(list)->data",
    "ListMember(list, string1)",
    "ListMember(list, string2)",
    "ListHead(list)->next",
    "ListTail(list)->next",
};

// Same positions as in kListTexts, with the copy named in place of the list.
constexpr TwoElementTexts kCopyTexts = {
    "ListEmpty(copy)",
    "ListSize(copy)",
    "ListHead(copy)",
    "ListTail(copy)",
    "ListHead(copy) != ListTail(copy)",
    "ListEqual(copy, copy)",
    "(const char*) ListHead(copy)->data",
    "(const char*) ListTail(copy)->data",
    "ListMember(copy, string1)",
    "ListMember(copy, string2)",
    "ListHead(copy)->next",
    "ListTail(copy)->next",
};

// Writable arrays, because the checks take char* and a string literal does not convert to that.
// Each string has storage of its own, and 16 bytes hold the longest, nine characters and the
// closing zero.
struct Strings {
  char string1[16] = "tabletom";
  char string2[16] = "mojinos";
  char absent[16] = "nomepises";
};

void CheckNew(const char* ki_function, KtList* list) {
  KI_ASSERT_NOT_NULL(list);
  KI_ASSERT_TRUE(ListEmpty(list));
  KI_ASSERT_INT_EQUALS(0, ListSize(list));
  KI_ASSERT_NULL(ListHead(list));
  KI_ASSERT_NULL(ListTail(list));
  KI_ASSERT_TRUE(ListEqual(list, list));
  // Asked again after the accessors: reading an empty list must leave it empty.
  KI_ASSERT_TRUE(ListEmpty(list));
  KI_ASSERT_TRUE(ListEmpty(list));
  // An empty list must not report a null payload as a member.
  KI_ASSERT_FALSE(ListMember(list, NULL));
}

// With one element, head and tail must be the same node, so the link after it has to be null
// whichever way it is reached.
void CheckFirstAdded(const char* ki_function, KtList* list, char* string1) {
  KI_ASSERT_FALSE(ListEmpty(list));
  KI_ASSERT_INT_EQUALS(1, ListSize(list));
  KI_ASSERT_NOT_NULL(ListHead(list));
  KI_ASSERT_NOT_NULL(ListTail(list));
  KI_ASSERT_PTR_EQUALS(ListHead(list), ListTail(list));
  KI_ASSERT_TRUE(ListEqual(list, list));
  AssertStrEquals(string1, DataOf(ListHead(list)), "?", ki_function, "string1",
                  "(const char*) ListHead(list)->data");
  KI_ASSERT_TRUE(ListMember(list, string1));
  AssertNull(NextOf(ListHead(list)), "?", ki_function, "ListHead(list)->next");
  AssertNull(NextOf(ListTail(list)), "?", ki_function, "ListTail(list)->next");
}

// Serves both the list and its copy. The texts are passed in so that a report names the one that
// failed, while the conditions stay the same for both.
void CheckTwoElements(const char* ki_function, KtList* list, const TwoElementTexts& texts, char* string1,
                      char* string2) {
  AssertFalse(ListEmpty(list), "?", ki_function, texts.empty);
  AssertIntEquals(2, int32_t(ListSize(list)), "?", ki_function, "2", texts.size);
  AssertNotNull(ListHead(list), "?", ki_function, texts.head);
  AssertNotNull(ListTail(list), "?", ki_function, texts.tail);
  AssertTrue(ListHead(list) != ListTail(list), "?", ki_function, texts.distinct);
  AssertTrue(ListEqual(list, list), "?", ki_function, texts.equal);
  // Together these two pin the order: ListAdd appends, so the first string stays at the head and
  // the second becomes the tail.
  AssertStrEquals(string1, DataOf(ListHead(list)), "?", ki_function, "string1", texts.head_data);
  AssertStrEquals(string2, DataOf(ListTail(list)), "?", ki_function, "string2", texts.tail_data);
  AssertTrue(ListMember(list, string1), "?", ki_function, texts.member1);
  AssertTrue(ListMember(list, string2), "?", ki_function, texts.member2);
  // This check wants a non-null link, so a missing head must yield null to fail it. NextOf would
  // return kNoNode here and let it pass.
  AssertNotNull(ListHead(list) ? ListHead(list)->next : nullptr, "?", ki_function, texts.head_next);
  AssertNull(NextOf(ListTail(list)), "?", ki_function, texts.tail_next);
}

// Removing the head must make the remaining node both head and tail. This runs a second time after
// the attempt to delete an absent string, which must change nothing.
void CheckSecondLeft(const char* ki_function, KtList* list, char* string2) {
  KI_ASSERT_FALSE(ListEmpty(list));
  KI_ASSERT_INT_EQUALS(1, ListSize(list));
  KI_ASSERT_NOT_NULL(ListHead(list));
  KI_ASSERT_NOT_NULL(ListTail(list));
  KI_ASSERT_PTR_EQUALS(ListHead(list), ListTail(list));
  KI_ASSERT_TRUE(ListEqual(list, list));
  AssertStrEquals(string2, DataOf(ListHead(list)), "?", ki_function, "string2",
                  "(const char*) ListHead(list)->data");
  KI_ASSERT_TRUE(ListMember(list, string2));
  AssertNull(NextOf(ListHead(list)), "?", ki_function, "ListHead(list)->next");
}

// Deleting the last element has to reset both ends; a tail still pointing to the removed node
// would show here.
void CheckEmptied(const char* ki_function, KtList* list, char* string2) {
  KI_ASSERT_TRUE(ListEmpty(list));
  KI_ASSERT_INT_EQUALS(0, ListSize(list));
  KI_ASSERT_NULL(ListHead(list));
  KI_ASSERT_NULL(ListTail(list));
  KI_ASSERT_TRUE(ListEqual(list, list));
  KI_ASSERT_FALSE(ListMember(list, string2));
}

// The whole sequence, on a list whose record and nodes come from the pool when one is given.
void RunListSequence(const char* ki_function, MemPool* pool, bool pool_wanted) {
  // The list is given pointers into this object, so it is declared before the list and outlives
  // it.
  Strings strings;
  // A pool that could not be made leaves no list, which the first check reports.
  KtList* list = pool || !pool_wanted ? ListCreate(pool) : nullptr;
  CheckNew(ki_function, list);

  ListAdd(list, strings.string1);
  CheckFirstAdded(ki_function, list, strings.string1);

  ListAdd(list, strings.string2);
  CheckTwoElements(ki_function, list, kListTexts, strings.string1, strings.string2);

  // Copied while the list holds two elements, so that links and order are tested too. The copy is
  // destroyed before the original is used again, so the checks that follow also exercise the
  // original after its copy is gone.
  KtList* copy = ListCopy(pool, list);
  CheckTwoElements(ki_function, copy, kCopyTexts, strings.string1, strings.string2);
  if (copy) ListDestroy(copy);

  // The head goes first, then an absent string is tried while one element is left, and the last
  // element goes at the end. Each check relies on the state left by the step before it.
  ListDelete(list, strings.string1);
  CheckSecondLeft(ki_function, list, strings.string2);
  ListDelete(list, strings.absent);
  CheckSecondLeft(ki_function, list, strings.string2);
  ListDelete(list, strings.string2);
  CheckEmptied(ki_function, list, strings.string2);
  if (list) ListDestroy(list);
}

// The false flag marks the null pool as intended, so the list is created without one. A null pool
// with a true flag means that pool creation failed, and then no list is made.
KI_SELFTEST(ListTestCreate) { RunListSequence(ki_function, nullptr, false); }

KI_SELFTEST(ListTestCreateFromPool) {
  MemPool* pool = MemPoolCreate(4096);
  RunListSequence(ki_function, pool, true);
  // Comes after the sequence, because the list and its copy take their memory from this pool and
  // are destroyed inside RunListSequence.
  MemPoolDestroy(pool);
}

}  // namespace

void AddListTests(TestSuite* suite) {
  AddTest(suite, ListTestCreate);
  AddTest(suite, ListTestCreateFromPool);
}

}  // namespace kivrel::selftest
