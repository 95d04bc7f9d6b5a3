// The HashNoDel table: when it allocates and grows, what insert and operator[] do with a
// present key, clearing, keys with embedded zero bytes, and iteration.
#include "selftest/hash_no_del.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kivrel::selftest {
namespace {

using Table = HashNoDel<std::string, uint32_t>;

std::string Key(int i) { return "key" + std::to_string(i); }

// Starts from 0 on each call, so count is the size that the table reaches and not the number of
// keys added to it.
void Fill(Table& table, int count) {
  for (int i = 0; i < count; ++i) table.insert(Key(i), uint32_t(i));
}

TEST(HashNoDel, GrowsByDoublingAtThreeQuarters) {
  Table table;
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_TRUE(table.begin() == table.end());
  // Looking up a key in a table without slots must not allocate any.
  EXPECT_TRUE(table.find("absent") == table.end());
  EXPECT_EQ(table.capacity(), 0u);

  // 24 keys are three quarters of 32 and still fit, while the 25th doubles the slots to 64. 2000
  // keys exceed 1536, three quarters of 2048, and so need 4096.
  const struct {
    int keys;
    uint64_t capacity;
  } kSteps[] = {{1, 32}, {24, 32}, {25, 64}, {48, 64}, {49, 128}, {2000, 4096}};
  for (const auto& step : kSteps) {
    Fill(table, step.keys);
    EXPECT_EQ(table.size(), uint64_t(step.keys));
    EXPECT_EQ(table.capacity(), step.capacity) << step.keys << " keys";
  }
  for (int i = 0; i < 2000; ++i) {
    const auto it = table.find(Key(i));
    ASSERT_TRUE(it != table.end()) << Key(i);
    EXPECT_EQ(it->first, Key(i));
    EXPECT_EQ(it->second, uint32_t(i));
  }
  EXPECT_EQ(table.capacity(), 4096u);
}

TEST(HashNoDel, PresentKeysKeepTheirValueButMayStillGrowTheTable) {
  Table table;
  Fill(table, 48);
  ASSERT_EQ(table.capacity(), 64u);

  // find never grows; insert of a present key keeps the old value.
  EXPECT_TRUE(std::as_const(table).find(Key(7)) != std::as_const(table).end());
  EXPECT_EQ(table.capacity(), 64u);
  // With 48 keys in 64 slots the table is at its limit. Insert makes room before it finds that the
  // key is present, so the slots double although the size stays 48.
  table.insert(Key(7), 1000);
  EXPECT_EQ(table.find(Key(7))->second, 7u);
  EXPECT_EQ(table.size(), 48u);
  EXPECT_EQ(table.capacity(), 128u);

  Table full;
  Fill(full, 48);
  // Reading through operator[] can grow the table in the same way, which moves entries; use find
  // where that matters.
  EXPECT_EQ(full[Key(3)], 3u);
  EXPECT_EQ(full.capacity(), 128u);
  EXPECT_EQ(full.size(), 48u);

  // A missing key is added with the value 0.
  EXPECT_EQ(full["new"], 0u);
  EXPECT_EQ(full.size(), 49u);
  full["new"] = 42;
  EXPECT_EQ(full.find("new")->second, 42u);
  full.find("new")->second = 43;
  EXPECT_EQ(full["new"], 43u);
}

TEST(HashNoDel, ClearKeepsTheSlots) {
  Table fresh;
  fresh.clear();
  EXPECT_EQ(fresh.capacity(), 0u);

  Table table;
  Fill(table, 100);
  // 256 here, since 100 keys exceed 96, three quarters of 128.
  const uint64_t capacity = table.capacity();
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), capacity);
  EXPECT_TRUE(table.begin() == table.end());
  EXPECT_TRUE(table.find(Key(5)) == table.end());

  table.insert(Key(5), 55);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(Key(5))->second, 55u);
  // Key(6) was present before the clear, so old slot contents must not show up again.
  EXPECT_TRUE(table.find(Key(6)) == table.end());
  EXPECT_EQ(table.capacity(), capacity);
}

TEST(HashNoDel, BytesAfterAZeroStillTellKeysApart) {
  // The explicit length 5 keeps the zero byte and the letter after it in the key. Both keys hash
  // alike, so only a comparison of their full length can tell them apart.
  const std::string a("tex\0a", 5), b("tex\0b", 5), prefix("tex");
  ASSERT_EQ(SuperFastKeyHash()(a), SuperFastKeyHash()(b));
  Table table;
  table.insert(a, 1);
  table.insert(b, 2);
  table.insert(prefix, 3);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find(a)->second, 1u);
  EXPECT_EQ(table.find(b)->second, 2u);
  EXPECT_EQ(table.find(prefix)->second, 3u);
  EXPECT_TRUE(table.find(std::string("tex\0c", 5)) == table.end());
}

TEST(HashNoDel, IterationVisitsEveryEntryOnceInSlotOrder) {
  Table table;
  Fill(table, 300);
  std::set<uint32_t> seen;
  uint64_t last_slot = 0;
  bool first = true;
  for (auto it = table.begin(); it != table.end(); ++it) {
    EXPECT_TRUE(seen.insert(it->second).second) << "visited twice: " << it->first;
    EXPECT_EQ((*it).first, Key(int(it->second)));
    // The first entry may sit in slot 0, which is not greater than the starting value of
    // last_slot.
    if (!first) {
      EXPECT_GT(it.slot(), last_slot);
    }
    last_slot = it.slot();
    first = false;
  }
  EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
}  // namespace kivrel::selftest
