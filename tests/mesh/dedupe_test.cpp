// Merging of packed values: every index still reads the values it read before, the count
// drops to the distinct referenced tuples (the hash may keep a few apart when several keys
// interleave), and nothing is rebuilt when nothing would be gained.
#include "mesh/dedupe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ki/memory.h"

namespace kivrel::testing {
namespace {

// A value table and index array as a mesh holds them.
struct Table {
  uint32_t* values = nullptr;
  uint32_t count = 0, keys = 1;
  PackedIdxArray* indices = nullptr;

  Table(const std::vector<uint32_t>& v, uint32_t k, const std::vector<uint32_t>& idx)
      : count(uint32_t(v.size() / k)), keys(k) {
    values = static_cast<uint32_t*>(KiMalloc(v.size() * 4));
    std::memcpy(values, v.data(), v.size() * 4);
    indices = CreatePackedIdxArray(uint32_t(idx.size()), count - 1, false);
    for (size_t i = 0; i < idx.size(); ++i) indices->set(uint32_t(i), idx[i]);
  }
  ~Table() {
    KiFree(values);
    delete indices;
  }
  std::vector<uint32_t> tuple(uint32_t i) const {
    std::vector<uint32_t> t;
    for (uint32_t k = 0; k < keys; ++k) t.push_back(values[k * count + indices->get(i)]);
    return t;
  }
  std::vector<std::vector<uint32_t>> read() const {
    std::vector<std::vector<uint32_t>> all;
    for (uint32_t i = 0; i < indices->count; ++i) all.push_back(tuple(i));
    return all;
  }
  size_t distinct() const {
    const auto all = read();
    return std::set<std::vector<uint32_t>>(all.begin(), all.end()).size();
  }
  bool merge(DedupeMethod how) { return DedupePackedValues(values, count, keys, indices, how); }
};

TEST(DedupePackedValues, IndicesReadTheSameValuesAfterMerging) {
  // Entries 0 and 3 are equal, entry 4 is unreferenced; at key 1 entries 1 and 2 differ
  // although they agree at key 0.
  const struct {
    std::vector<uint32_t> values;
    uint32_t keys;
    uint32_t merged;
    uint32_t hash_merged;  // entry 2 comes between two uses of entry 1 in the bucket of 9
  } kCases[] = {
      {{7, 9, 9, 7, 5}, 1, 2, 2},
      {{7, 9, 9, 7, 5, /*key 1*/ 1, 2, 3, 1, 4}, 2, 3, 4},
      {{7, 9, 9, 7, 5, 1, 2, 3, 1, 4, /*key 2*/ 0, 0, 0, 0, 0}, 3, 3, 4},
      {{7, 9, 9, 7, 5, 1, 2, 3, 1, 4, 0, 0, 0, 0, 0, /*key 3*/ 6, 6, 6, 6, 6}, 4, 3, 4},
  };
  const std::vector<uint32_t> idx = {0, 1, 2, 3, 3, 1, 0};
  for (const auto& c : kCases)
    for (DedupeMethod how : {DedupeMethod::kSort, DedupeMethod::kHash}) {
      Table t(c.values, c.keys, idx);
      const auto before = t.read();
      ASSERT_TRUE(t.merge(how));
      EXPECT_EQ(t.count, how == DedupeMethod::kSort ? c.merged : c.hash_merged)
          << c.keys << " keys, method " << int(how);
      EXPECT_EQ(t.read(), before) << c.keys << " keys, method " << int(how);
      EXPECT_LT(t.indices->packing, 10) << "re-packed for the merged count";  // 1 to 3 bits
    }
}

TEST(DedupePackedValues, NothingToGainOrNotOwnedLeavesTheArrays) {
  Table t({3, 1, 2}, 1, {2, 0, 1, 1});
  const uint32_t* values = t.values;
  const PackedIdxArray* indices = t.indices;
  EXPECT_TRUE(t.merge(DedupeMethod::kAuto));
  EXPECT_EQ(t.values, values);
  EXPECT_EQ(t.indices, indices);

  Table borrowed({3, 3, 3}, 1, {0, 1, 2});
  borrowed.indices->borrowed = true;
  const uint8_t* data = borrowed.indices->data;
  EXPECT_TRUE(borrowed.merge(DedupeMethod::kAuto));
  EXPECT_EQ(borrowed.count, 3u);
  borrowed.indices->borrowed = false;  // the table frees it
  EXPECT_EQ(borrowed.indices->data, data);
}

TEST(DedupePackedValues, SortUpToTheLimitHashBeyond) {
  // 0x1000 falls in the first hash bucket and 0x0001 in the second, so the two methods number
  // the pair in opposite orders; the sort puts the smaller value first.
  for (uint32_t n : {kDedupeSortLimit, kDedupeSortLimit + 1}) {
    std::vector<uint32_t> idx(n);
    for (uint32_t i = 0; i < n; ++i) idx[i] = i % 4;
    Table t({0x1000, 0x0001, 0x1000, 0x0001}, 1, idx);
    ASSERT_TRUE(t.merge(DedupeMethod::kAuto));
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.values[0], n > kDedupeSortLimit ? 0x1000u : 0x0001u) << n;
  }
}

TEST(DedupePackedValues, ManyEntriesWithCollidingFirstKeys) {
  std::mt19937 rng(5);
  for (uint32_t keys : {1u, 3u}) {
    const uint32_t count = 3000, n = 150000;
    std::vector<uint32_t> values(count * keys), idx(n);
    // Few key-0 values, spread over buckets and slots, so that entries collide often.
    for (uint32_t j = 0; j < count; ++j) {
      values[j] = (rng() % 40) * 0x01001001u;
      for (uint32_t k = 1; k < keys; ++k) values[k * count + j] = rng() % 3;
    }
    for (uint32_t i = 0; i < n; ++i) idx[i] = rng() % count;
    for (DedupeMethod how : {DedupeMethod::kSort, DedupeMethod::kHash}) {
      Table t(values, keys, idx);
      const auto before = t.read();
      const size_t distinct = t.distinct();
      ASSERT_TRUE(t.merge(how));
      EXPECT_EQ(t.read(), before);
      if (how == DedupeMethod::kSort || keys == 1)
        EXPECT_EQ(t.count, distinct) << keys;
      else
        EXPECT_GE(t.count, distinct);
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
