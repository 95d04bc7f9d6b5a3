// Arrays through the public calls: construction, the element-count limit, reshaping, copies,
// keys, retyping, hand-over of data, the finiteness check and the reduction of pointer lists.
#include "scene/array.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/mem_pool.h"
#include "core/strings.h"
#include "log_capture.h"

namespace kivrel {
namespace {

using testing::LoggedTest;

// Follows arrays through their whole life: built from arguments or buffers, reshaped in place,
// copied, retyped, stripped of their data and destroyed, on the heap or in a pool. Two storage
// forms run through the tests: a one-element array keeps its data right behind the header, larger
// ones point to a separate block, and several rules depend on which form is in use. Strings are
// held as interned handles, and nested arrays belong to the array that holds them.
class ArrayTest : public LoggedTest {};

// Gives the interned pointer for a text. Equal texts share one handle, so tests can compare
// pointers to show that an array stored the handle and not the caller's buffer.
const char* Handle(const char* text) { return InternString(text, std::strlen(text)).handle(); }

TEST_F(ArrayTest, TwoToThe31ElementsWithTwoKeysGiveNoArray) {
  // 2^31 elements times 2 keys is 2^32, which wraps to 0 in 32 bits. Without a check in wider
  // arithmetic this would pass as an empty array.
  const uint32_t n = 2147483648u;
  EXPECT_EQ(KiArray(n, 2, KI_TYPE_FLOAT), nullptr);
  EXPECT_EQ(
      Errors("KiArrayAllocate: unable to allocate array of FLOAT, too many elements (2147483648) or keys (2) "
             "(nelements * nkeys > 2^32)"),
      1);
  EXPECT_EQ(Errors("KiArray: unable to allocate array"), 1);

  EXPECT_EQ(KiArrayAllocate(n, 4, KI_TYPE_INT), nullptr);
  // One int stands in for a buffer of 2^33 elements: the size must be refused before the source is
  // touched.
  const int never_read = 0;
  EXPECT_EQ(KiArrayConvert(n, 4, KI_TYPE_INT, &never_read), nullptr);
  EXPECT_EQ(Errors("KiArrayConvert: unable to allocate array"), 1);
  // Just below the limit the shape is accepted; one element with 255 keys is the widest inline.
  KtArray* a = KiArrayAllocate(1, 255, KI_TYPE_MATRIX);
  ASSERT_NE(a, nullptr);
  // One past the header is where inline data begins. Even 255 matrices stay there, since the
  // inline form depends on the element count, not on the number of keys.
  EXPECT_EQ(a->data, static_cast<void*>(a + 1));
  KiArrayDestroy(a);
}

TEST_F(ArrayTest, KiArrayTakesEachTypeInItsArgumentForm) {
  KtArray* ints = KiArray(3, 0, KI_TYPE_INT, 27, -28, 29);
  ASSERT_NE(ints, nullptr);
  EXPECT_EQ(ints->nkeys, 1);  // a key count of 0 counts as 1
  EXPECT_EQ(static_cast<int32_t*>(ints->data)[1], -28);
  KiArrayDestroy(ints);

  // Small integers reach a variadic call as int and are narrowed on storing: 300 keeps 300 - 256 =
  // 44, and -1 becomes 255.
  KtArray* bytes = KiArray(3, 1, KI_TYPE_BYTE, 300, 7, -1);
  EXPECT_EQ(static_cast<uint8_t*>(bytes->data)[0], 44);
  EXPECT_EQ(static_cast<uint8_t*>(bytes->data)[2], 255);
  KiArrayDestroy(bytes);

  KtArray* bools = KiArray(2, 1, KI_TYPE_BOOLEAN, 5, 0);
  // A non-zero argument is stored as exactly 1, not as the 5 that was passed.
  EXPECT_EQ(static_cast<uint8_t*>(bools->data)[0], 1);
  EXPECT_EQ(static_cast<uint8_t*>(bools->data)[1], 0);
  KiArrayDestroy(bools);

  char text[] = "a";
  KtArray* strings = KiArray(3, 1, KI_TYPE_STRING, text, nullptr, "c");
  const char** handles = static_cast<const char**>(strings->data);
  EXPECT_EQ(handles[0], Handle("a"));
  // The stored pointer must differ from the local buffer, which goes out of use while interned
  // text stays valid.
  EXPECT_NE(handles[0], text);
  EXPECT_EQ(handles[1], nullptr);
  EXPECT_EQ(handles[2], Handle("c"));
  KiArrayDestroy(strings);

  KtArray* mixed = KiArray(2, 1, KI_TYPE_RGBA, KtRGBA{1, 2, 3, 4}, KtRGBA{5, 6, 7, 8});
  EXPECT_EQ(KiArrayGetRGBA(mixed, 1).a, 8.0f);
  KiArrayDestroy(mixed);

  KtMatrix m1 = {{1, 0, 3.1f, 0}, {0, 1, 0, 0}, {0.5f, 1, 0, 0}, {0, 1, 0, -7}};
  KtMatrix m2 = {{0, 0.3f, 3.1f, 0}, {5.1f, 2, 0, 9.1f}, {0, 1, 0, 0}, {0, 0.5f, 1, 0}};
  // Matrices are passed by address, unlike the RGBA values above, because a C array handed to a
  // variadic call decays to a pointer anyway.
  KtArray* matrices = KiArray(2, 1, KI_TYPE_MATRIX, &m1, &m2);
  EXPECT_EQ(std::memcmp(matrices->data, m1, sizeof m1), 0);
  // Sixteen floats make 64 bytes, so the second matrix starts at that offset with no gap.
  EXPECT_EQ(std::memcmp(static_cast<char*>(matrices->data) + 64, m2, sizeof m2), 0);
  KiArrayDestroy(matrices);
}

TEST_F(ArrayTest, EnumElementsOfKiArrayAreRefusedAndReadZero) {
  KtArray* a = KiArray(2, 1, KI_TYPE_ENUM, 3, 4);
  ASSERT_NE(a, nullptr);
  // The array itself is created; each of its two elements is refused separately, hence two errors
  // and zeros in the data.
  EXPECT_EQ(Errors("KiArrayModify: unknown data type"), 2);
  EXPECT_EQ(static_cast<int32_t*>(a->data)[0], 0);
  EXPECT_EQ(static_cast<int32_t*>(a->data)[1], 0);
  KiArrayDestroy(a);
}

TEST_F(ArrayTest, AllocationGivesZeroedDataAndKeepsOneElementInline) {
  KtArray* empty = KiArrayAllocate(0, 1, KI_TYPE_FLOAT);
  EXPECT_EQ(empty->nelements, 0u);
  // No elements means a header without a data block, so code that walks an array must go by the
  // count before it touches data.
  EXPECT_EQ(empty->data, nullptr);
  KiArrayDestroy(empty);

  KtArray* one = KiArrayAllocate(1, 0, KI_TYPE_INT);
  EXPECT_EQ(one->nkeys, 1);
  EXPECT_EQ(one->data, static_cast<void*>(one + 1));
  EXPECT_EQ(*static_cast<int32_t*>(one->data), 0);
  KiArrayDestroy(one);

  KtArray* many = KiArrayAllocate(5, 3, KI_TYPE_RGB);
  const float* f = static_cast<float*>(many->data);
  // 5 elements, 3 keys and 3 floats per colour make 45 floats.
  for (int i = 0; i < 45; ++i) ASSERT_EQ(f[i], 0.0f);
  KiArrayDestroy(many);

  // A null buffer gives zeroed data too.
  KtArray* converted = KiArrayConvert(4, 1, KI_TYPE_UINT, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t*>(converted->data)[i], 0u);
  KiArrayDestroy(converted);
}

TEST_F(ArrayTest, ConvertCopiesKeyAfterKeyAndInternsStrings) {
  const uint32_t values[8] = {0, 1, 2, 3, 10, 11, 12, 13};
  KtArray* a = KiArrayConvert(4, 2, KI_TYPE_UINT, values);
  EXPECT_EQ(KiArrayGetUInt(a, 4), 10u);  // key 1 starts at element 4
  KiArrayDestroy(a);

  char first[] = "string0";
  const char* texts[2] = {first, "string1"};
  KtArray* s = KiArrayConvert(2, 0, KI_TYPE_STRING, texts);
  // The new text has the same length as the old, so it fits the buffer. The array must still read
  // "string0" afterwards.
  std::strcpy(first, "changed");
  EXPECT_STREQ(KiArrayGetStr(s, 0), "string0");
  EXPECT_EQ(KiArrayGetStr(s, 1), Handle("string1"));
  KiArrayDestroy(s);
}

TEST_F(ArrayTest, ModifyKeepsTheDataBlockOnlyForTheSameByteSize) {
  KtArray* a = KiArray(4, 1, KI_TYPE_INT, 1, 2, 3, 4);
  void* block = a->data;
  // Four ints and four floats both take 16 bytes, so the block is reused. Modify returns the array
  // it was given, now with the new type and values.
  ASSERT_EQ(KiArrayModify(a, 4, 1, KI_TYPE_FLOAT, 0.5, 1.5, 2.5, 3.5), a);
  EXPECT_EQ(a->data, block);
  EXPECT_EQ(a->type, KI_TYPE_FLOAT);
  EXPECT_EQ(KiArrayGetFlt(a, 3), 3.5f);

  // Two points need 24 bytes instead of 16, so the data has to be replaced, while the header stays
  // at its address and the caller's pointer remains valid.
  ASSERT_EQ(KiArrayModify(a, 2, 0, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6}), a);
  EXPECT_EQ(a->nkeys, 1);  // as allocation counts it
  EXPECT_EQ(KiArrayGetPnt(a, 1).z, 6.0f);

  // Too many elements: refused before anything changes.
  EXPECT_EQ(KiArrayModify(a, 2147483648u, 2, KI_TYPE_BYTE), nullptr);
  // The old shape must survive the refusal: the size check comes before the array is touched, so a
  // null result does not mean the array was lost.
  EXPECT_EQ(a->nelements, 2u);
  EXPECT_EQ(a->type, KI_TYPE_POINT);
  EXPECT_EQ(KiArrayModify(nullptr, 1, 1, KI_TYPE_INT, 1), nullptr);
  KiArrayDestroy(a);

  // A one-element array reuses the room of its own block for anything up to that size.
  KtMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  KtArray* one = KiArray(1, 1, KI_TYPE_MATRIX, &m);
  // The block was allocated with room for one 64-byte matrix. Four ints take 16 bytes, so they
  // stay inline although there is now more than one element.
  KiArrayModify(one, 4, 1, KI_TYPE_INT, 5, 6, 7, 8);
  EXPECT_EQ(one->data, static_cast<void*>(one + 1));
  EXPECT_EQ(KiArrayGetInt(one, 3), 8);
  // 65 bytes is one more than the inline room, which forces a separate block.
  ArrayReset(one, 65, 1, KI_TYPE_BYTE);
  EXPECT_NE(one->data, static_cast<void*>(one + 1));
  KiArrayModify(one, 0, 1, KI_TYPE_BYTE);
  EXPECT_EQ(one->nelements, 0u);
  KiArrayDestroy(one);
}

TEST_F(ArrayTest, SetKeyWritesOneKeyAndInternsTexts) {
  KtArray* a = KiArrayAllocate(2, 2, KI_TYPE_STRING);
  char mutable_text[] = "mutable";
  const char* values[2] = {mutable_text, nullptr};
  // With two elements per key, key 1 covers indices 2 and 3. The checks below read those and also
  // index 0, which must be untouched.
  ASSERT_TRUE(KiArraySetKey(a, 1, values));
  std::strcpy(mutable_text, "changed");
  EXPECT_STREQ(KiArrayGetStr(a, 2), "mutable");
  EXPECT_EQ(KiArrayGetStr(a, 3), nullptr);
  EXPECT_EQ(KiArrayGetStr(a, 0), nullptr);

  // Keys count from 0, so key 2 is the first one missing from a two-key array.
  EXPECT_FALSE(KiArraySetKey(a, 2, values));
  EXPECT_EQ(Errors("KiArraySetKey: trying to write to a non-existing key"), 1);
  EXPECT_FALSE(KiArraySetKey(nullptr, 0, values));
  EXPECT_EQ(Errors("KiArraySetKey: target array is null"), 1);
  KiArrayDestroy(a);

  KtArray* f = KiArrayAllocate(3, 1, KI_TYPE_FLOAT);
  const float key[3] = {1, 2, 3};
  EXPECT_TRUE(KiArraySetKey(f, 0, key));
  EXPECT_FALSE(KiArraySetKey(f, 1, key));
  // The refused write to key 1 must not have disturbed key 0.
  EXPECT_EQ(KiArrayGetFlt(f, 2), 3.0f);
  KiArrayDestroy(f);
}

TEST_F(ArrayTest, CopiesAreDeepAndOutliveTheirSource) {
  KtArray* inner = KiArray(3, 1, KI_TYPE_STRING, "x", "y", nullptr);
  KtArray* single = KiArray(1, 1, KI_TYPE_FLOAT, 2.5);
  KtArray* outer = KiArray(3, 1, KI_TYPE_ARRAY, inner, nullptr, single);
  KtArray* copy = KiArrayCopy(outer);
  // Destroying the source first is the point of the test: a copy that shared an inner array would
  // now read freed memory.
  KiArrayDestroy(outer);  // destroys inner and single as well

  ASSERT_NE(copy, nullptr);
  KtArray* inner_copy = KiArrayGetArray(copy, 0);
  ASSERT_NE(inner_copy, nullptr);
  EXPECT_STREQ(KiArrayGetStr(inner_copy, 1), "y");
  // The null entry is copied as null and keeps its position between the two inner arrays.
  EXPECT_EQ(KiArrayGetArray(copy, 1), nullptr);
  EXPECT_EQ(KiArrayGetFlt(KiArrayGetArray(copy, 2), 0), 2.5f);
  KiArrayDestroy(copy);

  EXPECT_EQ(KiArrayCopy(nullptr), nullptr);
  KtArray* empty = KiArrayAllocate(0, 1, KI_TYPE_INT);
  KtArray* empty_copy = KiArrayCopy(empty);
  EXPECT_EQ(empty_copy->nelements, 0u);
  KiArrayDestroy(empty);
  KiArrayDestroy(empty_copy);
}

TEST_F(ArrayTest, ParameterAssignmentRetypesWhatItCan) {
  // Nine floats set on a POINT parameter read as three points.
  KtArray* a = KiArray(9, 1, KI_TYPE_FLOAT, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0);
  // Nine floats regroup into 9 / 3 = 3 points. The pointer is passed by reference, because a
  // failed conversion sets it to null.
  ArrayConvertType(a, KI_TYPE_POINT);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->nelements, 3u);
  const KtPoint p = KiArrayGetPnt(a, 2);
  EXPECT_EQ(p.x, 7.0f);
  EXPECT_EQ(p.z, 9.0f);
  KiArrayDestroy(a);

  const struct {
    KtArray* array;
    uint8_t to;
    uint32_t nelements;  // after the retyping; 0 when the array is gone
  } kCases[] = {
      {KiArray(7, 1, KI_TYPE_FLOAT, 0., 0., 0., 0., 0., 0., 0.), KI_TYPE_VECTOR, 2},
      {KiArray(5, 1, KI_TYPE_FLOAT, 0., 0., 0., 0., 0.), KI_TYPE_POINT2, 2},
      {KiArray(2, 1, KI_TYPE_INT, -1, 2), KI_TYPE_UINT, 2},
      {KiArray(1, 1, KI_TYPE_POINTER, nullptr), KI_TYPE_NODE, 1},
      {KiArray(2, 1, KI_TYPE_UINT, 258, 7), KI_TYPE_BYTE, 2},
      {KiArray(2, 1, KI_TYPE_BYTE, 200, 7), KI_TYPE_UINT, 2},
      {KiArray(3, 1, KI_TYPE_FLOAT, 0., 0., 0.), KI_TYPE_RGB, 0},
      {KiArray(1, 1, KI_TYPE_INT, 1), KI_TYPE_FLOAT, 0},
  };
  for (const auto& c : kCases) {
    KtArray* ref = c.array;
    // Leftover floats are dropped: 7 floats give 2 vectors and 5 give 2 two-component points. Of
    // the two refused cases, three floats do not become an RGB, although their size would match.
    ArrayConvertType(ref, c.to);
    if (c.nelements == 0) {
      EXPECT_EQ(ref, nullptr) << int(c.to);
      // The array no longer exists here, so there is nothing to inspect or destroy.
      continue;
    }
    ASSERT_NE(ref, nullptr) << int(c.to);
    EXPECT_EQ(ref->type, c.to);
    EXPECT_EQ(ref->nelements, c.nelements);
    KiArrayDestroy(ref);
  }

  KtArray* narrow = KiArray(2, 1, KI_TYPE_UINT, 258, 7);
  ArrayConvertType(narrow, KI_TYPE_BYTE);
  // Narrowing keeps the low byte: 258 - 256 = 2. Going back to UINT restores 7, which fitted into
  // a byte, but could not bring back 258.
  EXPECT_EQ(KiArrayGetByte(narrow, 0), 2);
  ArrayConvertType(narrow, KI_TYPE_UINT);
  EXPECT_EQ(KiArrayGetUInt(narrow, 1), 7u);
  KiArrayDestroy(narrow);
}

TEST_F(ArrayTest, TakeDataCopiesInlineDataAndHandsOverABlock) {
  KtArray* one = KiArray(1, 1, KI_TYPE_INT, 42);
  // Inline data is part of the header's block and cannot be freed alone, so the caller gets a copy
  // and the array keeps its value and type.
  auto* copied = static_cast<int32_t*>(ArrayTakeData(one, true));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(*copied, 42);
  EXPECT_EQ(one->type, KI_TYPE_INT);
  EXPECT_EQ(KiArrayGetInt(one, 0), 42);
  // The caller owns the returned memory and frees it apart from the array.
  KiFree_func(copied);
  KiArrayDestroy(one);

  KtArray* ten = KiArrayAllocate(10, 1, KI_TYPE_FLOAT);
  KiArraySetFlt(ten, 9, 9.5f);
  void* block = ten->data;
  auto* taken = static_cast<float*>(ArrayTakeData(ten, true));
  // A separate block changes hands without copying, so the address is the same as before.
  EXPECT_EQ(taken, block);
  EXPECT_EQ(taken[9], 9.5f);
  // The array must forget the block it gave away, or destroying it would free memory the caller
  // now owns. It is left empty and without a type, but its header still has to be destroyed.
  EXPECT_EQ(ten->data, nullptr);
  EXPECT_EQ(ten->nelements, 0u);
  EXPECT_EQ(ten->nkeys, 1);
  EXPECT_EQ(ten->type, KI_TYPE_NONE);
  KiFree_func(taken);
  KiArrayDestroy(ten);
}

TEST_F(ArrayTest, SanityRejectsNonFiniteAndHugeFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    KtArray* array;
    bool sane;
  } kCases[] = {
      {KiArray(2, 1, KI_TYPE_POINT, KtPoint{0, 0, 0}, KtPoint{0, 1e31f, 0}), false},
      {KiArray(1, 1, KI_TYPE_POINT, KtPoint{nan, 0, 0}), false},
      {KiArray(2, 1, KI_TYPE_FLOAT, 1e30, -1e30), true},
      {KiArray(1, 1, KI_TYPE_FLOAT, double(std::numeric_limits<float>::infinity())), false},
      {KiArray(2, 1, KI_TYPE_INT, -1, 0x7f800000), true},
      {KiArray(1, 1, KI_TYPE_RGBA, KtRGBA{0, 0, 0, nan}), false},
  };
  // The limit lies between 1e30, which passes, and 1e31, which does not. The int 0x7f800000 has
  // the bit pattern of float infinity and passes, since integer arrays are not checked as floats.
  for (const auto& c : kCases) {
    EXPECT_EQ(ArrayCheckSanity(c.array), c.sane) << KiParamGetTypeName(c.array->type);
    KiArrayDestroy(c.array);
  }
  KtMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {nan, 0, 0, 1}};
  KtArray* matrix = KiArray(1, 1, KI_TYPE_MATRIX, &m);
  EXPECT_FALSE(ArrayCheckSanity(matrix));
  KiArrayDestroy(matrix);
  // A missing array counts as sane.
  EXPECT_TRUE(ArrayCheckSanity(nullptr));
}

TEST_F(ArrayTest, SimplifyKeepsEachDistinctPointerInAddressOrder) {
  int objects[2];
  void* p1 = &objects[0];
  void* p2 = &objects[1];
  // Four entries hold two distinct pointers, a duplicate and a null. The result is p1, p2: sorted
  // by address, not in order of first appearance.
  KtArray* a = KiArray(4, 1, KI_TYPE_POINTER, p2, nullptr, p1, p2);
  ArraySimplify(a);
  ASSERT_EQ(a->nelements, 2u);
  EXPECT_EQ(KiArrayGetPtr(a, 0), p1);
  EXPECT_EQ(KiArrayGetPtr(a, 1), p2);
  KiArrayDestroy(a);

  KtArray* nulls = KiArray(3, 1, KI_TYPE_NODE, nullptr, nullptr, nullptr);
  ArraySimplify(nulls);
  EXPECT_EQ(nulls->nelements, 0u);
  // With nothing left, a separate block is given up, in contrast to the inline case below.
  EXPECT_EQ(nulls->data, nullptr);
  KiArrayDestroy(nulls);

  KtArray* one = KiArray(1, 1, KI_TYPE_NODE, nullptr);
  ArraySimplify(one);
  EXPECT_EQ(one->nelements, 0u);
  EXPECT_EQ(one->data, static_cast<void*>(one + 1));  // inline data stays where it is
  KiArrayDestroy(one);
}

TEST_F(ArrayTest, PoolArraysCopyDeepIntoThePoolAndGoWithIt) {
  MemPool* pool = MemPoolCreate(1024);
  // Passing a pool places the array in it; the values are written straight into data, without the
  // accessors.
  KtArray* inner = ArrayAllocate(2, 1, KI_TYPE_INT, pool);
  static_cast<int32_t*>(inner->data)[1] = 5;
  KtArray* outer = ArrayAllocate(1, 1, KI_TYPE_ARRAY, pool);
  *static_cast<KtArray**>(outer->data) = inner;
  KtArray* copy = CopyArray(outer, pool);
  ASSERT_NE(copy, nullptr);
  KtArray* inner_copy = KiArrayGetArray(copy, 0);
  // The nested array is duplicated as well, so the copy does not share inner with the original.
  EXPECT_NE(inner_copy, inner);
  EXPECT_EQ(KiArrayGetInt(inner_copy, 1), 5);
  KiArrayDestroy(copy);  // not for pool arrays: does nothing
  EXPECT_EQ(KiArrayGetInt(inner_copy, 1), 5);
  // A heap copy of a pool array is an ordinary array.
  KtArray* heap = KiArrayCopy(outer);
  // From here on outer, inner, copy and inner_copy are gone. The heap copy must still read 5
  // through its own nested array, and it is destroyed in the ordinary way.
  MemPoolDestroy(pool);
  EXPECT_EQ(KiArrayGetInt(KiArrayGetArray(heap, 0), 1), 5);
  KiArrayDestroy(heap);
}

}  // namespace
}  // namespace kivrel
