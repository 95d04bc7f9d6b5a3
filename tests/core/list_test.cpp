// KtList: order, unlinking at either end, copies, pools and null lists.
#include "core/list.h"

#include <gtest/gtest.h>

#include "core/mem_pool.h"

namespace kivrel {
namespace {

// Exercises KtList through its free functions, mostly by comparing the stored pointers, in order,
// with an expected vector. The items are the addresses of three globals whose values are never
// read, so only pointer identity matters. Lists made here are released by ListDestroy or along
// with the pool that holds them.
int a, b, c;

std::vector<void*> Items(const KtList* list) {
  std::vector<void*> out;
  for (ListNode* n = ListHead(list); n; n = n->next) out.push_back(n->data);
  return out;
}

TEST(List, AddAndDeleteKeepHeadTailAndCount) {
  KtList* list = ListCreate(nullptr);
  ASSERT_NE(list, nullptr);
  ListAdd(list, nullptr);
  EXPECT_TRUE(ListEmpty(list));
  ListAdd(list, &a);
  // Removing the only item has to reset head and tail together; a tail left behind would make the
  // next add link to a node that is gone.
  ListDelete(list, &a);
  EXPECT_EQ(ListHead(list), nullptr);
  EXPECT_EQ(ListTail(list), nullptr);
  EXPECT_EQ(ListSize(list), 0u);

  for (void* p : {&a, &b, &c, &b}) ListAdd(list, p);
  EXPECT_EQ(Items(list), (std::vector<void*>{&a, &b, &c, &b}));
  ListDelete(list, &b);  // the first one only
  EXPECT_EQ(Items(list), (std::vector<void*>{&a, &c, &b}));
  ListDelete(list, &b);  // the tail: its predecessor becomes the tail
  EXPECT_EQ(ListTail(list)->data, &c);
  // Shows that the new tail is really linked: {a, c} must grow to {a, c, a}, which fails if the
  // append still goes through the node just removed.
  ListAdd(list, &a);
  EXPECT_EQ(Items(list), (std::vector<void*>{&a, &c, &a}));
  ListDelete(list, &b);  // absent
  ListDelete(list, nullptr);
  EXPECT_EQ(ListSize(list), 3u);
  EXPECT_TRUE(ListMember(list, &c));
  EXPECT_FALSE(ListMember(list, &b));
  EXPECT_FALSE(ListMember(list, nullptr));
  ListDestroy(list);
}

TEST(List, CopyHoldsThePointersInOrderAndIsIndependent) {
  KtList* src = ListCreate(nullptr);
  ListAdd(src, &a);
  ListAdd(src, &b);
  KtList* copy = ListCopy(nullptr, src);
  EXPECT_EQ(Items(copy), Items(src));
  ListDelete(copy, &a);
  EXPECT_EQ(Items(src), (std::vector<void*>{&a, &b}));
  EXPECT_TRUE(ListEqual(src, src));
  // The comparison is one-way: with src {a, b} and copy {b}, an extra item in the first list makes
  // it false, while one in the second does not.
  EXPECT_FALSE(ListEqual(src, copy));
  EXPECT_TRUE(ListEqual(copy, src));
  KtList* empty = ListCopy(nullptr, nullptr);
  EXPECT_TRUE(ListEmpty(empty));
  EXPECT_TRUE(ListEqual(nullptr, nullptr));
  EXPECT_TRUE(ListEqual(nullptr, empty));
  EXPECT_TRUE(ListEqual(empty, empty));
  for (KtList* l : {src, copy, empty}) ListDestroy(l);
}

TEST(List, PoolListsLiveInTheirPool) {
  MemPool* pool = MemPoolCreate(4096);
  const uint64_t before = pool->total_bytes;
  KtList* list = ListCreate(pool);
  // The same pointer ten times gives ten nodes, and a delete takes out one of them, hence 9.
  for (int i = 0; i < 10; ++i) ListAdd(list, &a);
  ListDelete(list, &a);
  EXPECT_EQ(ListSize(list), 9u);
  KtList* copy = ListCopy(pool, list);
  EXPECT_EQ(ListSize(copy), 9u);
  EXPECT_EQ(copy->pool, pool);
  ListDestroy(list);  // left to the pool
  EXPECT_EQ(pool->total_bytes, before) << "a list this small fits the first chunk";
  MemPoolDestroy(pool);
}

TEST(List, NullListsAreTolerated) {
  ListAdd(nullptr, &a);
  ListDelete(nullptr, &a);
  ListDestroy(nullptr);
  EXPECT_TRUE(ListEmpty(nullptr));
  EXPECT_EQ(ListSize(nullptr), 0u);
  EXPECT_EQ(ListHead(nullptr), nullptr);
  EXPECT_EQ(ListTail(nullptr), nullptr);
  EXPECT_FALSE(ListMember(nullptr, &a));
}

}  // namespace
}  // namespace kivrel
