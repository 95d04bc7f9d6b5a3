// Packed index arrays: the width each largest value gets, the data sizes and byte layouts of
// the file format, and round trips through every packing code.
#include "scene/packed_idx_array.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "math/hash.h"

namespace kivrel {
namespace {

using Packed = std::unique_ptr<PackedIdxArray>;

// Each row gives a largest value, then the code chosen freely and the code chosen from the
// restricted set, 1 to 6. The value 256 needs nine bits: code 13 has exactly nine, while the
// restricted choice is the ten-bit code 5. Widths without a form of their own round up, so 64
// needs seven bits and gets the eight-bit code 1. Zero still takes one bit.
TEST(PackedIdxArrayTest, TheNarrowestFormThatHoldsTheLargestValue) {
  const struct {
    uint32_t max;
    int code, restricted_code;
  } kCases[] = {
      {0, 7, 1},         {1, 7, 1},
      {3, 8, 1},         {7, 9, 1},
      {15, 10, 1},       {63, 12, 1},
      {64, 1, 1},        {255, 1, 1},
      {256, 13, 5},      {1023, 5, 5},
      {1024, 14, 2},     {16383, 17, 2},
      {16384, 2, 2},     {65535, 2, 2},
      {65536, 18, 6},    {(1u << 21) - 1, 6, 6},
      {1u << 21, 22, 3}, {(1u << 22) - 1, 22, 3},
      {1u << 22, 23, 3}, {(1u << 24) - 1, 23, 3},
      {1u << 24, 24, 4}, {(1u << 28) - 1, 27, 4},
      {1u << 28, 4, 4},  {0xffffffffu, 4, 4},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ChoosePackedIdxCode(c.max, false), c.code) << c.max;
    EXPECT_EQ(ChoosePackedIdxCode(c.max, true), c.restricted_code) << c.max;
  }
  Packed a(CreatePackedIdxArray(10, 1, false));
  EXPECT_EQ(a->packing, 7);
  // Ten one-bit values fill ten bits, hence two bytes; the restricted form below spends a whole
  // byte on each.
  EXPECT_EQ(PackedIdxArrayDataSize(10, a->packing), 2u);
  Packed r(CreatePackedIdxArray(10, 1, true));
  EXPECT_EQ(r->packing, 1);
  EXPECT_EQ(PackedIdxArrayDataSize(10, r->packing), 10u);
}

// Bit-packed sizes are rounded up to bytes and then padded, so that a wide load at the last value
// stays inside the block. Eight 3-bit values take 3 bytes plus 1, one 9-bit value 2 plus 3, and
// two 28-bit values 7 plus 7. Codes 5 and 6 put three values in each word of 4 or 8 bytes, so a
// fourth value opens a second word.
TEST(PackedIdxArrayTest, DataSizesArePaddedForOneLoadPerValue) {
  const struct {
    uint32_t count;
    int code;
    uint64_t bytes;
  } kCases[] = {{1, 9, 2},  {8, 9, 4},   {4, 5, 8},  {3, 5, 4},   {4, 6, 16},  {3, 23, 10},
                {5, 0, 20}, {5, 28, 20}, {7, 1, 7},  {7, 2, 14},  {7, 3, 21},  {7, 4, 28},
                {9, 7, 2},  {3, 10, 2},  {1, 13, 5}, {1, 18, 10}, {2, 27, 14}, {0, 27, 7}};
  for (const auto& c : kCases)
    EXPECT_EQ(PackedIdxArrayDataSize(c.count, c.code), c.bytes) << c.code << " " << c.count;
  // Codes 0 and 28 have no array class, although the size function above still counts four bytes
  // per value for them.
  EXPECT_EQ(NewPackedIdxArray(0), nullptr);
  EXPECT_EQ(NewPackedIdxArray(28), nullptr);
  Packed empty(CreatePackedIdxArray(0, 100, false));
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->data, nullptr);
}

TEST(PackedIdxArrayTest, ByteLayoutsAreTheFileFormat) {
  Packed three(CreatePackedIdxArray(3, 7, false));
  ASSERT_EQ(three->packing, 9);
  three->set(0, 5);
  three->set(1, 3);
  three->set(2, 7);
  // Values fill each byte from its low bits: 5 + (3 << 3) + (7 << 6) is 0x1DD. The third value
  // straddles the boundary, with two bits in byte 0 and its top bit in byte 1.
  EXPECT_EQ(three->data[0], 0xDD);
  EXPECT_EQ(three->data[1], 0x01);

  // Both arrays use 24 bits per value and differ only in byte order: the restricted code 3 stores
  // the high byte first, code 23 the low byte. Index 1 starts at byte 3 in both.
  Packed big_endian(CreatePackedIdxArray(2, (1u << 24) - 1, true));
  Packed little_endian(CreatePackedIdxArray(2, (1u << 24) - 1, false));
  for (PackedIdxArray* a : {big_endian.get(), little_endian.get()}) a->set(1, 0x123456);
  const uint8_t be[3] = {0x12, 0x34, 0x56}, le[3] = {0x56, 0x34, 0x12};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(big_endian->data[3 + i], be[i]);
    EXPECT_EQ(little_endian->data[3 + i], le[i]);
  }

  Packed ten(CreatePackedIdxArray(4, 1023, false));
  ASSERT_EQ(ten->packing, 5);
  ten->set(2, 1023);
  ten->set(3, 1);
  EXPECT_EQ(ten->data[3], 0x3f);  // bits 20 to 29 of word 0; bits 30 and 31 unused
  EXPECT_EQ(ten->data[4], 1);
}

// Every code, every index written first and read back after, with values spread over the
// whole width and the widest value at both ends. The zeroed block shows in the padding.
TEST(PackedIdxArrayTest, EveryCodeGivesBackEveryValue) {
  const int widths[28] = {0,  8,  16, 24, 32, 10, 21, 1,  2,  3,  4,  5,  6,  9,
                          11, 12, 13, 14, 17, 18, 19, 20, 22, 24, 25, 26, 27, 28};
  for (int code = 1; code <= 27; ++code) {
    // The shift is done in 64 bits because code 4 is 32 bits wide, and shifting a 32-bit one by 32
    // is undefined.
    const uint32_t max = uint32_t((uint64_t(1) << widths[code]) - 1);
    // 2999 is not a multiple of three, so the last word of codes 5 and 6 is only partly filled.
    const uint32_t count = 2999;
    Packed a(NewPackedIdxArray(code));
    ASSERT_NE(a, nullptr) << code;
    const uint64_t bytes = PackedIdxArrayDataSize(count, code);
    std::vector<uint8_t> block(bytes, 0);
    a->data = block.data();
    a->count = count;
    a->packing = uint8_t(code);
    // The vector owns the block, so the array must not free it.
    a->borrowed = true;
    std::vector<uint32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t x = 0xDEADBF08u + i, y = 0xDEADBF08u + uint32_t(code), z = 0xDEADBF08u;
      Lookup3Mix(x, y, z);
      // Mixing the index and the code gives values that look random but repeat on every run; the
      // mask cuts them to the width under test.
      values[i] = (i == 0 || i == count - 1) ? max : z & max;
      a->set(i, values[i]);
    }
    // Reading starts only after all the writes, so a set that spoils a neighbour's bits is caught.
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(a->get(i), values[i]) << "code " << code << " index " << i;
    // The last value ends inside the block, and what follows it was never touched.
    const uint64_t used = (uint64_t(count) * widths[code] + 7) / 8;
    if (code == 5 || code == 6) continue;  // word-packed: the unused bits lie inside the words
    // For code 9, 2999 values take 8997 bits, or 1125 bytes, and the block has 1126, so one
    // padding byte is checked.
    for (uint64_t b = used; b < bytes; ++b) ASSERT_EQ(block[b], 0) << "code " << code << " byte " << b;
  }
}

TEST(PackedIdxArrayTest, CreatedDataStartsZeroedAndViewsLeaveItAlone) {
  Packed a(CreatePackedIdxArray(100, 1000, true));
  ASSERT_NE(a->data, nullptr);
  for (uint64_t b = 0; b < PackedIdxArrayDataSize(100, a->packing); ++b) ASSERT_EQ(a->data[b], 0);
  a->set(99, 1000);
  PackedIdxArray* view = NewPackedIdxArray(a->packing);
  view->data = a->data;
  view->count = a->count;
  view->packing = a->packing;
  view->borrowed = true;
  EXPECT_EQ(view->get(99), 1000u);
  // The view is deleted by hand so that the array can be read afterwards: a view that freed
  // borrowed data would break the last check.
  delete view;
  EXPECT_EQ(a->get(99), 1000u);
}

}  // namespace
}  // namespace kivrel
