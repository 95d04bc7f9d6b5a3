// SimpleHash: replacement, growth at half load, reuse of removed slots, and the churn of
// creating and removing names, which must never use up the free slots.
#include "core/simple_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivrel {
namespace {

// Drives the map through its public calls, with small integers cast to pointers as values, so that
// an expected result reads as a number and is not dereferenced. Each test builds its own map and
// its own keys. The checks weigh the live count and the removed count together against the
// capacity: their sum has to stay within half of the table, which leaves empty slots where a probe
// can stop.
KtString Name(const std::string& s) { return KtString(s.c_str()); }
void* Value(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(SimpleHash, InsertReplacesAndCountsOnce) {
  SimpleHash map;
  ASSERT_TRUE(map.valid());
  const KtString a = Name("alpha");
  map.insert(a, Value(1));
  map.insert(a, Value(2));
  EXPECT_EQ(map.count(), 1u);
  EXPECT_EQ(map.lookup(a), Value(2));
  EXPECT_EQ(map.lookup(Name("beta")), nullptr);
  EXPECT_EQ(map.lookup(KtString()), nullptr);
  map.insert(KtString(), Value(3));
  map.insert(Name("gamma"), nullptr);
  EXPECT_EQ(map.count(), 1u) << "null keys and values are refused";
}

TEST(SimpleHash, GrowsWhenMoreThanHalfFull) {
  SimpleHash map;
  std::vector<KtString> keys;
  for (int i = 0; i < 257; ++i) keys.push_back(Name("node" + std::to_string(i)));
  // Values start at 1 because Value(0) is the null pointer, which insert refuses. These 256 keys
  // are exactly half of 512, so the table keeps its size; the 257th makes 2 * 257 = 514 and
  // doubles it.
  for (int i = 0; i < 256; ++i) map.insert(keys[i], Value(i + 1));
  EXPECT_EQ(map.capacity(), 512u);
  map.insert(keys[256], Value(257));
  EXPECT_EQ(map.capacity(), 1024u);
  EXPECT_EQ(map.count(), 257u);
  for (int i = 0; i < 257; ++i) ASSERT_EQ(map.lookup(keys[i]), Value(i + 1)) << i;
}

// Three names whose probes start at the same slot of a 512-slot table.
std::vector<KtString> CollidingNames() {
  std::vector<std::vector<KtString>> home(512);
  // The loop has no bound but must end: 512 lists hold two names each without a third, 1024 in
  // all, so the 1025th name completes a list at the latest.
  for (int i = 0;; ++i) {
    const KtString k = Name("n" + std::to_string(i));
    // The mask matches a table of 512 slots, the capacity seen in the growth test; with another
    // starting size these names might not collide.
    auto& same = home[k.hash() & 511];
    same.push_back(k);
    if (same.size() == 3) return same;
  }
}

TEST(SimpleHash, RemovedSlotsAreSkippedAndReused) {
  SimpleHash map;
  const std::vector<KtString> k = CollidingNames();
  map.insert(k[0], Value(1));
  map.insert(k[1], Value(2));
  // k[0] was first into an empty table, so k[1] had to settle elsewhere and is found only by
  // probing past the slot freed here.
  map.remove(k[0]);
  EXPECT_EQ(map.count(), 1u);
  EXPECT_EQ(map.removedCount(), 1u);
  EXPECT_EQ(map.lookup(k[0]), nullptr) << "a removed key is gone";
  EXPECT_EQ(map.lookup(k[1]), Value(2)) << "probes step over the removed slot";
  map.remove(k[0]);  // absent: nothing changes
  EXPECT_EQ(map.count(), 1u);

  map.insert(k[2], Value(3));  // takes the removed slot on its probe
  EXPECT_EQ(map.removedCount(), 0u);
  EXPECT_EQ(map.count(), 2u);
  EXPECT_EQ(map.lookup(k[2]), Value(3));
  EXPECT_EQ(map.lookup(k[1]), Value(2));
  EXPECT_EQ(map.lookup(k[0]), nullptr) << "the old value of the reused slot is not found";
}

TEST(SimpleHash, CreateAndRemoveChurnKeepsLookupsEnding) {
  SimpleHash map;
  const KtString resident = Name("resident");
  map.insert(resident, Value(7));
  // 20000 rounds would mark the 512 slots many times over if removed slots were not reclaimed, and
  // the lookup of an absent name would then find no empty slot to end on.
  for (int i = 0; i < 20000; ++i) {
    const KtString k = Name("churn" + std::to_string(i));
    map.insert(k, Value(i + 1));
    map.remove(k);
    ASSERT_LE(2 * (map.count() + map.removedCount()), map.capacity()) << i;
  }
  EXPECT_EQ(map.capacity(), 512u) << "sweeping removed slots does not grow the table";
  EXPECT_EQ(map.count(), 1u);
  EXPECT_EQ(map.lookup(Name("never inserted")), nullptr);
  EXPECT_EQ(map.lookup(resident), Value(7));
}

TEST(SimpleHash, FreeStorageEmptiesTheMap) {
  SimpleHash map;
  map.insert(Name("x"), Value(1));
  map.freeStorage();
  EXPECT_FALSE(map.valid());
  EXPECT_EQ(map.lookup(Name("x")), nullptr);
  // No expectation follows: the test asks only that an insert and a second freeStorage return
  // after the storage was given up.
  map.insert(Name("x"), Value(1));
  map.freeStorage();
}

}  // namespace
}  // namespace kivrel
