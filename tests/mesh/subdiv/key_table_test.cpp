// The open-addressing table behind point welding and face-varying splits.
#include "mesh/subdiv/key_table.h"

#include <gtest/gtest.h>

namespace kivrel::testing {
namespace {

TEST(KeyTable, HashOfKnownKeys) {
  EXPECT_EQ(KeyTableHash(0), 0xB003370Eu);
  EXPECT_EQ(KeyTableHash(1), 0x5D641526u);
  EXPECT_EQ(KeyTableHash(1073807361), 0x7FD5D3F2u);
}

TEST(KeyTable, GrowsAtThreeQuartersAndKeepsEveryValue) {
  KeyTable t;
  EXPECT_EQ(t.find(5), nullptr);
  for (uint64_t k = 0; k < 23; ++k) t.insert(k * 1073807361)->value = uint32_t(k + 100);
  EXPECT_EQ(t.capacity(), 32u);
  EXPECT_EQ(t.insert(0)->value, 100u);  // present: the same slot, no new entry, no growth yet
  EXPECT_EQ(t.count(), 23u);
  t.insert(999)->value = 7;
  EXPECT_EQ(t.capacity(), 32u);
  // With 24 keys, any insert doubles first, even of a key already there.
  EXPECT_EQ(t.insert(999)->value, 7u);
  EXPECT_EQ(t.capacity(), 64u);
  EXPECT_EQ(t.count(), 24u);
  ASSERT_TRUE(t.reserve(5000));
  EXPECT_EQ(t.capacity(), 8192u);
  for (uint64_t k = 0; k < 23; ++k) {
    ASSERT_NE(t.find(k * 1073807361), nullptr) << k;
    EXPECT_EQ(t.find(k * 1073807361)->value, k + 100);
  }
  EXPECT_EQ(t.find(998), nullptr);
  t.release();
  EXPECT_EQ(t.capacity(), 0u);
  EXPECT_EQ(t.find(999), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
