// The 27 forms of packed index arrays: one template for the bit streams, one for the
// word-packed 10 and 21 bits, one for whole 8, 16 and 32-bit units, and the two 24-bit forms.
// Every load and store goes through memcpy, so no form needs aligned data.
#include "scene/packed_idx_array.h"

#include <cstring>
#include <type_traits>

#include "ki/memory.h"

namespace kivrel {
namespace {

// Every read and write of a packed value comes down to finding its unit, shifting and masking,
// with the units moved in the host's byte order, so the layouts match the file format on a
// little-endian host. Creation picks a code from the largest value, instantiates the class for
// that code, sizes the block and zeroes it; get and set then address the block through data alone.
// The code-to-width pairing is written out in the creation switch, the width table and the two
// choice tables, and these must change together. The padding in the size function must likewise
// match the load width of each bit stream.
template <typename Unit>
Unit Load(const uint8_t* at) {
  Unit unit;
  std::memcpy(&unit, at, sizeof(Unit));
  return unit;
}

template <typename Unit>
void Store(uint8_t* at, Unit unit) {
  std::memcpy(at, &unit, sizeof(Unit));
}

// Picks a load unit wide enough for a value at the worst shift within a step. The widest cases are
// 7 + 6 = 13 of 16 bits, 15 + 14 = 29 of 32, and 31 + 28 = 59 of 64, so no value needs a second
// load.
template <int W>
struct BitStreamShape {
  // Widths that divide 8 stay within a byte; the others load 16, 32 or 64 bits starting at a
  // byte, 16-bit or 32-bit boundary, which the padding of the data size keeps in the block.
  static constexpr bool kWithinByte = W == 1 || W == 2 || W == 4;
  static constexpr int kUnitBits = kWithinByte ? 8 : W <= 6 ? 16 : W <= 14 ? 32 : 64;
  static constexpr int kStepBits = kWithinByte ? 8 : W <= 6 ? 8 : W <= 14 ? 16 : 32;
  static constexpr int kPadBits = kUnitBits - 1;
  using Unit = std::conditional_t<
      kUnitBits == 8, uint8_t,
      std::conditional_t<kUnitBits == 16, uint16_t, std::conditional_t<kUnitBits == 32, uint32_t, uint64_t>>>;
  static constexpr Unit kMask = Unit((uint64_t(1) << W) - 1);
};

template <int W>
class BitStreamPackedIdxArray final : public PackedIdxArray {
  using Shape = BitStreamShape<W>;
  using Unit = typename Shape::Unit;

 public:
  uint32_t get(uint32_t index) const override {
    // The product is taken in 64 bits because it can pass 32: index 200,000,000 at 28 bits starts
    // at bit 5,600,000,000.
    const uint64_t bit = uint64_t(index) * W;
    // For W = 17 and index 3 the value starts at bit 51, which gives the step at byte 4 and a
    // shift of 19, so it occupies bits 19 to 35 of the 64-bit unit.
    const Unit unit = Load<Unit>(data + (bit / Shape::kStepBits) * (Shape::kStepBits / 8));
    return uint32_t((unit >> (bit % Shape::kStepBits)) & Shape::kMask);
  }
  void set(uint32_t index, uint32_t value) override {
    const uint64_t bit = uint64_t(index) * W;
    uint8_t* at = data + (bit / Shape::kStepBits) * (Shape::kStepBits / 8);
    const int shift = int(bit % Shape::kStepBits);
    const Unit unit = Load<Unit>(at);
    // The whole unit is read, changed and written back, so neighbouring values keep their bits,
    // but two threads must not set values that share a unit. The value is widened to Unit before
    // the shift, as a 32-bit shift would lose its upper bits in the 64-bit forms. A value too wide
    // for W would be ORed into the next one.
    Store<Unit>(at, Unit((unit & Unit(~Unit(Shape::kMask << shift))) | Unit(Unit(value) << shift)));
  }
};

// Three values to a word, the top bits of each word unused.
template <int W, typename Word>
class WordPackedIdxArray final : public PackedIdxArray {
  static constexpr Word kMask = Word((uint64_t(1) << W) - 1);

 public:
  uint32_t get(uint32_t index) const override {
    // Index 7 lies in word 2, slot 1: byte 8 and shift 10 in the 10-bit form, byte 16 and shift 21
    // in the 21-bit form.
    const Word word = Load<Word>(data + uint64_t(index / 3) * sizeof(Word));
    return uint32_t((word >> (W * (index % 3))) & kMask);
  }
  void set(uint32_t index, uint32_t value) override {
    uint8_t* at = data + uint64_t(index / 3) * sizeof(Word);
    const int shift = W * int(index % 3);
    // The mask is shifted as a Word, since slot 2 of the 21-bit form reaches bit 62. The other two
    // slots and the unused top bits are written back as they were.
    Store<Word>(at, Word((Load<Word>(at) & ~Word(kMask << shift)) | Word(Word(value) << shift)));
  }
};

template <typename Unit>
class PlainPackedIdxArray final : public PackedIdxArray {
 public:
  uint32_t get(uint32_t index) const override { return Load<Unit>(data + uint64_t(index) * sizeof(Unit)); }
  void set(uint32_t index, uint32_t value) override {
    // The cast drops high bits, so an oversized value damages only its own entry: 256 stored in 8
    // bits reads back as 0.
    Store<Unit>(data + uint64_t(index) * sizeof(Unit), Unit(value));
  }
};

// Least significant byte first; the extra byte at the end keeps the 4-byte load in the block.
class Packed24LittleEndian final : public PackedIdxArray {
 public:
  uint32_t get(uint32_t index) const override {
    // The load also picks up the first byte of the next value, or the padding byte after the last
    // one, and the mask removes it.
    return Load<uint32_t>(data + uint64_t(index) * 3) & 0xffffff;
  }
  void set(uint32_t index, uint32_t value) override {
    uint8_t* at = data + uint64_t(index) * 3;
    // The top byte of the loaded unit belongs to the next value or to the padding and has to
    // survive the store.
    Store<uint32_t>(at, (Load<uint32_t>(at) & 0xff000000u) | value);
  }
};

// Most significant byte first: the form the scene writer uses.
class Packed24BigEndian final : public PackedIdxArray {
 public:
  uint32_t get(uint32_t index) const override {
    const uint8_t* at = data + uint64_t(index) * 3;
    // Reading single bytes touches exactly three of them, so this form needs no padding. The bytes
    // 01 23 45 give 0x012345 on a host of either byte order.
    return uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2];
  }
  void set(uint32_t index, uint32_t value) override {
    uint8_t* at = data + uint64_t(index) * 3;
    at[0] = uint8_t(value >> 16);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value);
  }
};

}  // namespace

using KtPackedIdxArray_8bits = PlainPackedIdxArray<uint8_t>;
using KtPackedIdxArray_16bits = PlainPackedIdxArray<uint16_t>;
using KtPackedIdxArray_24bits_deprecated = Packed24BigEndian;
using KtPackedIdxArray_32bits = PlainPackedIdxArray<uint32_t>;
using KtPackedIdxArray_10bits = WordPackedIdxArray<10, uint32_t>;
using KtPackedIdxArray_21bits = WordPackedIdxArray<21, uint64_t>;
using KtPackedIdxArray_24bits = Packed24LittleEndian;

namespace {

// Bits per value of each code, 0 where the code has none. Code 3 and 23 are both 24 bits.
constexpr int kCodeWidths[28] = {0,  8,  16, 24, 32, 10, 21, 1,  2,  3,  4,  5,  6,  9,
                                 11, 12, 13, 14, 17, 18, 19, 20, 22, 24, 25, 26, 27, 28};

template <int W>
PackedIdxArray* NewBitStream() {
  return new BitStreamPackedIdxArray<W>;
}

// The width of a bit stream is a template argument, so each code needs its own case. The packing
// field is left at 0 here for the caller to fill in.
PackedIdxArray* NewOfCode(int code) {
  switch (code) {
    case 1:
      return new KtPackedIdxArray_8bits;
    case 2:
      return new KtPackedIdxArray_16bits;
    case 3:
      return new KtPackedIdxArray_24bits_deprecated;
    case 4:
      return new KtPackedIdxArray_32bits;
    case 5:
      return new KtPackedIdxArray_10bits;
    case 6:
      return new KtPackedIdxArray_21bits;
    case 7:
      return NewBitStream<1>();
    case 8:
      return NewBitStream<2>();
    case 9:
      return NewBitStream<3>();
    case 10:
      return NewBitStream<4>();
    case 11:
      return NewBitStream<5>();
    case 12:
      return NewBitStream<6>();
    case 13:
      return NewBitStream<9>();
    case 14:
      return NewBitStream<11>();
    case 15:
      return NewBitStream<12>();
    case 16:
      return NewBitStream<13>();
    case 17:
      return NewBitStream<14>();
    case 18:
      return NewBitStream<17>();
    case 19:
      return NewBitStream<18>();
    case 20:
      return NewBitStream<19>();
    case 21:
      return NewBitStream<20>();
    case 22:
      return NewBitStream<22>();
    case 23:
      return new KtPackedIdxArray_24bits;
    case 24:
      return NewBitStream<25>();
    case 25:
      return NewBitStream<26>();
    case 26:
      return NewBitStream<27>();
    case 27:
      return NewBitStream<28>();
    default:
      return nullptr;
  }
}

struct Choice {
  uint32_t max;  // the largest value the form holds
  int code;
};

constexpr uint32_t Max(int bits) { return uint32_t((uint64_t(1) << bits) - 1); }

// Rows must stay in ascending order, because the search stops at the first one that fits.
constexpr Choice kRestricted[] = {{Max(8), 1}, {Max(10), 5}, {Max(16), 2}, {Max(21), 6}, {Max(24), 3}};
// Widths without a form of their own fall to the next row: a maximum of 100 needs 7 bits and gets
// the 8-bit form. 24 bits means code 23 here but code 3 in the restricted table.
constexpr Choice kAnyWidth[] = {{Max(1), 7},   {Max(2), 8},   {Max(3), 9},   {Max(4), 10},  {Max(5), 11},
                                {Max(6), 12},  {Max(8), 1},   {Max(9), 13},  {Max(10), 5},  {Max(11), 14},
                                {Max(12), 15}, {Max(13), 16}, {Max(14), 17}, {Max(16), 2},  {Max(17), 18},
                                {Max(18), 19}, {Max(19), 20}, {Max(20), 21}, {Max(21), 6},  {Max(22), 22},
                                {Max(24), 23}, {Max(25), 24}, {Max(26), 25}, {Max(27), 26}, {Max(28), 27}};

// The limit is inclusive: 1023 still takes the 10-bit code 5, while 1024 takes 16 bits from the
// restricted table and 11 bits from the other. Anything beyond the last row gets 32 bits.
template <size_t N>
int FirstThatHolds(const Choice (&choices)[N], uint32_t max) {
  for (const Choice& choice : choices)
    if (max <= choice.max) return choice.code;
  return 4;
}

}  // namespace

PackedIdxArray::~PackedIdxArray() {
  // Whoever fills in data by hand must take it from the matching allocator or set borrowed. A
  // borrowed view must not be read once the owner of the data is gone.
  if (!borrowed && data) KiFree_func(data);
}

uint64_t PackedIdxArrayDataSize(uint32_t count, int code) {
  // Widened first, since 4 * count would wrap in 32 bits from 2^30 values on.
  const uint64_t n = count;
  switch (code) {
    case 1:
      return n;
    case 2:
      return 2 * n;
    case 3:
      return 3 * n;
    case 4:
      return 4 * n;
    case 5:
      // Rounds up to whole words: 4 values take 2 words, 8 bytes.
      return 4 * ((n + 2) / 3);
    case 6:
      return 8 * ((n + 2) / 3);
    case 23:
      return 3 * n + 1;
    default:
      break;
  }
  // Also keeps the table lookup below within its bounds.
  if (code < 7 || code > 27) return 4 * n;
  const int w = kCodeWidths[code];
  // The padding is the load unit less one bit. Five 3-bit values take (15 + 15) / 8 = 3 bytes: the
  // last starts at bit 12, and its 16-bit load covers bytes 1 and 2.
  const int pad = (w == 1 || w == 2 || w == 4) ? 7 : w <= 6 ? 15 : w <= 14 ? 31 : 63;
  return (w * n + pad) / 8;
}

PackedIdxArray* NewPackedIdxArray(int code) { return NewOfCode(code); }

int ChoosePackedIdxCode(uint32_t max, bool restricted) {
  return restricted ? FirstThatHolds(kRestricted, max) : FirstThatHolds(kAnyWidth, max);
}

PackedIdxArray* CreatePackedIdxArray(uint32_t count, uint32_t max, bool restricted) {
  const int code = ChoosePackedIdxCode(max, restricted);
  PackedIdxArray* array = NewOfCode(code);
  array->packing = uint8_t(code);
  array->count = count;
  const uint64_t bytes = PackedIdxArrayDataSize(count, code);
  // The count needs its own test because padded forms have a size even when empty: code 23 gives 1
  // byte for no values.
  if (count != 0 && bytes != 0) {
    // Zeroed, so that the unused bits that scene files carry never hold heap contents.
    array->data = static_cast<uint8_t*>(KiMalloc_func(bytes, "?", 0, "?"));
    // When the allocation fails count stays set, so a caller has to test data rather than count.
    if (array->data) std::memset(array->data, 0, bytes);
  }
  return array;
}

}  // namespace kivrel
