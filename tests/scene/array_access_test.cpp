// Element access: every typed pair reads back what it wrote, and every refusal names the
// accessor, the caller's file and line, and leaves the array as it was.
#include <cmath>
#include <cstring>
#include <limits>

#include "log_capture.h"
#include "scene/array.h"

namespace kivrel {
namespace {

using testing::LoggedTest;

// Drives the element getters and setters over small arrays and checks both the value that comes
// back and what reaches the log. Each test builds its arrays, calls accessors with a made-up file
// name and line where the message matters, then compares message counts from Errors, Warnings and
// LineCount. The message texts are part of what is tested, so rewording one breaks a test here.
// Setters answer a bad request by returning false, while typed getters still have to return
// something, which is why the two are tested apart.
class ArrayAccessTest : public LoggedTest {};

// Compares bytes, so the round trip works for structs that may have no operator==. It is stricter
// than == on floats: 0.0f and -0.0f differ, and a NaN equals itself when its bits match.
template <typename T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Writes the value at the last element of a two-key array and reads it back.
template <typename T>
void ExpectRoundTrip(uint8_t type, T value, bool (*set)(KtArray*, uint32_t, T, const char*, int),
                     T (*get)(const KtArray*, uint32_t, const char*, int)) {
  // Three elements by two keys give indices 0 to 5, so index 5 is reachable only if the accessors
  // count across keys and not just within one.
  KtArray* a = KiArrayAllocate(3, 2, type);
  EXPECT_TRUE(set(a, 5, value, "f.c", 1)) << KiParamGetTypeName(type);
  EXPECT_TRUE(Same(get(a, 5, "f.c", 1), value)) << KiParamGetTypeName(type);
  // Index 4 was never written. It must still hold the zero of the allocation, which also shows
  // that the write to 5 did not spill into its neighbour.
  EXPECT_TRUE(Same(get(a, 4, "f.c", 1), T{})) << KiParamGetTypeName(type);
  KiArrayDestroy(a);
}

TEST_F(ArrayAccessTest, EveryTypedPairReadsBackWhatItWrote) {
  // Only the address of this variable matters; it stands for a host pointer and is compared, not
  // followed.
  int object = 0;
  KtArray* sub = KiArrayAllocate(1, 1, KI_TYPE_INT);
  ExpectRoundTrip<bool>(KI_TYPE_BOOLEAN, true, KiArraySetBoolFunc, KiArrayGetBoolFunc);
  ExpectRoundTrip<uint8_t>(KI_TYPE_BYTE, 254, KiArraySetByteFunc, KiArrayGetByteFunc);
  ExpectRoundTrip<int32_t>(KI_TYPE_INT, -7, KiArraySetIntFunc, KiArrayGetIntFunc);
  // This value lies above 2^31 - 1, so its top bit is set and would show up as a negative number
  // if read as signed.
  ExpectRoundTrip<uint32_t>(KI_TYPE_UINT, 4000000000u, KiArraySetUIntFunc, KiArrayGetUIntFunc);
  ExpectRoundTrip<float>(KI_TYPE_FLOAT, 0.25f, KiArraySetFltFunc, KiArrayGetFltFunc);
  ExpectRoundTrip<KtRGB>(KI_TYPE_RGB, {1, 2, 3}, KiArraySetRGBFunc, KiArrayGetRGBFunc);
  ExpectRoundTrip<KtRGBA>(KI_TYPE_RGBA, {1, 2, 3, 4}, KiArraySetRGBAFunc, KiArrayGetRGBAFunc);
  ExpectRoundTrip<KtPoint>(KI_TYPE_POINT, {1, 2, 3}, KiArraySetPntFunc, KiArrayGetPntFunc);
  ExpectRoundTrip<KtVector>(KI_TYPE_VECTOR, {4, 5, 6}, KiArraySetVecFunc, KiArrayGetVecFunc);
  ExpectRoundTrip<KtPoint2>(KI_TYPE_POINT2, {1, 2}, KiArraySetPnt2Func, KiArrayGetPnt2Func);
  ExpectRoundTrip<void*>(KI_TYPE_POINTER, &object, KiArraySetPtrFunc, KiArrayGetPtrFunc);
  ExpectRoundTrip<void*>(KI_TYPE_NODE, &object, KiArraySetPtrFunc, KiArrayGetPtrFunc);
  ExpectRoundTrip<KtArray*>(KI_TYPE_ARRAY, sub, KiArraySetArrayFunc, KiArrayGetArrayFunc);  // which took sub
  // Every pair so far matched its array type, so even a single warning here means that a valid
  // access was reported.
  EXPECT_EQ(LineCount(), 0u);

  KtArray* strings = KiArrayAllocate(2, 1, KI_TYPE_STRING);
  char text[] = "text";
  EXPECT_TRUE(KiArraySetStr(strings, 1, text));
  // The caller's buffer changes after the set. The array must keep its own text, or the next line
  // would read "next".
  text[0] = 'n';
  EXPECT_STREQ(KiArrayGetStr(strings, 1), "text");
  // A string element that was never set reads as a null pointer, not as an empty string.
  EXPECT_EQ(KiArrayGetStr(strings, 0), nullptr);
  KiArrayDestroy(strings);

  KtMatrix m = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}, out = {};
  KtArray* matrices = KiArrayAllocate(2, 1, KI_TYPE_MATRIX);
  EXPECT_TRUE(KiArraySetMtx(matrices, 1, m));
  // A matrix is a C array and cannot be returned by value, so this getter fills a buffer of the
  // caller instead.
  KiArrayGetMtx(matrices, 1, out);
  EXPECT_EQ(std::memcmp(out, m, sizeof m), 0);
  KiArrayDestroy(matrices);
}

TEST_F(ArrayAccessTest, IntegerAndPointAccessorsServeBothOfTheirTypes) {
  KtArray* ints = KiArray(2, 1, KI_TYPE_INT, -1, 2);
  // The bits of -1 are reinterpreted, not converted or refused: 32 set bits read as 0xffffffff.
  EXPECT_EQ(KiArrayGetUInt(ints, 0), 0xffffffffu);
  EXPECT_TRUE(KiArraySetUInt(ints, 1, 3u));
  EXPECT_EQ(KiArrayGetInt(ints, 1), 3);
  KiArrayDestroy(ints);

  // On a 2-key array of 3 points, index 4 is the second point of key 1.
  KtArray* points = KiArray(3, 2, KI_TYPE_POINT, KtPoint{0, 0, 0}, KtPoint{1, 1, 1}, KtPoint{2, 2, 2},
                            KtPoint{3, 3, 3}, KtPoint{4, 4, 4}, KtPoint{5, 5, 5});
  EXPECT_EQ(KiArrayGetPnt(points, 4).y, 4.0f);
  EXPECT_EQ(KiArrayGetVec(points, 4).y, 4.0f);
  // Braces do not shield commas from the preprocessor; the extra parentheses keep the vector a
  // single argument.
  EXPECT_TRUE(KiArraySetVec(points, 0, (KtVector{-1, -2, -3})));
  EXPECT_EQ(KiArrayGetPnt(points, 0).z, -3.0f);
  KiArrayDestroy(points);
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(ArrayAccessTest, RefusedWritesNameTheCallerAndChangeNothing) {
  KtArray* a = KiArray(6, 1, KI_TYPE_INT, 0, 1, 2, 10, 11, 12);
  EXPECT_TRUE(KiArraySetIntFunc(a, 5, 15, "host.c", 7));
  // With six elements, index 6 is the first one outside. Together with the accepted write to 5
  // just above, it pins the boundary.
  EXPECT_FALSE(KiArraySetIntFunc(a, 6, 15, "host.c", 7));
  // 256 would become 0 if the index were ever narrowed to a byte, and the write would then land on
  // element 0.
  EXPECT_FALSE(KiArraySetIntFunc(a, 256, 15, "host.c", 7));
  // A float is as wide as an int, so the write would fit. It is refused because the setter goes by
  // type, not by size.
  EXPECT_FALSE(KiArraySetFltFunc(a, 0, 15.0f, "host.c", 7));
  EXPECT_FALSE(KiArraySetBoolFunc(a, 0, true, "host.c", 7));
  EXPECT_FALSE(KiArraySetIntFunc(nullptr, 0, 15, "host.c", 7));
  EXPECT_FALSE(KiArraySetStrFunc(a, 0, "x", "host.c", 7));
  EXPECT_FALSE(KiArraySetStrFunc(nullptr, 0, "x", "host.c", 7));

  EXPECT_EQ(Errors("KiArraySetIntFunc: out-of-range error (6 out of 6) in host.c at line 7"), 1);
  EXPECT_EQ(Errors("KiArraySetIntFunc: out-of-range error (256 out of 6) in host.c at line 7"), 1);
  EXPECT_EQ(Errors("KiArraySetFltFunc: array-type does not match request-type in host.c at line 7"), 1);
  EXPECT_EQ(Errors("KiArraySetBoolFunc: array-type does not match request-type in host.c at line 7"), 1);
  EXPECT_EQ(Errors("KiArraySetIntFunc: accessing NULL array in host.c at line 7"), 1);
  // The string accessors log their name without the Func suffix, unlike the typed ones above; the
  // matrix accessors do the same.
  EXPECT_EQ(Errors("KiArraySetStr: array-type does not match request-type in host.c at line 7"), 1);
  EXPECT_EQ(Errors("KiArraySetStr: accessing NULL array in host.c at line 7"), 1);
  // Seven refused writes, seven lines: each refusal is reported once, and the accepted write to
  // index 5 is silent.
  EXPECT_EQ(LineCount(), 7u);

  // Only index 5 differs from the initial values, 12 having become 15 through the one accepted
  // write.
  const int32_t expected[6] = {0, 1, 2, 10, 11, 15};
  EXPECT_EQ(std::memcmp(a->data, expected, sizeof expected), 0);
  KiArrayDestroy(a);
}

TEST_F(ArrayAccessTest, GettersReadElementZeroOutOfRangeAndZeroWhereNothingIsThere) {
  KtArray* a = KiArray(6, 1, KI_TYPE_INT, 40, 1, 2, 10, 11, 12);
  // Index 9 is reported, and then element 0 stands in for it. The value 40 at that place is unlike
  // the others, so the fallback can be recognised.
  EXPECT_EQ(KiArrayGetIntFunc(a, 9, "host.c", 3), 40);
  EXPECT_EQ(Errors("KiArrayGetIntFunc: out-of-range error (9 out of 6) in host.c at line 3"), 1);
  // A mismatched getter reports and goes on reading the stored bytes.
  const float as_float = KiArrayGetFltFunc(a, 0, "host.c", 3);
  EXPECT_EQ(Errors("KiArrayGetFltFunc: array-type does not match request-type in host.c at line 3"), 1);
  int32_t bits;
  // Copying the bits back avoids comparing floats: the integer 40 seen as a float is a denormal
  // near zero.
  std::memcpy(&bits, &as_float, 4);
  EXPECT_EQ(bits, 40);
  // Wider than the data holds: nothing is read past its end.
  EXPECT_TRUE(Same(KiArrayGetRGBAFunc(a, 5, "host.c", 3), KtRGBA{}));
  KiArrayDestroy(a);

  EXPECT_EQ(KiArrayGetIntFunc(nullptr, 0, "host.c", 3), 0);
  EXPECT_EQ(Errors("KiArrayGetIntFunc: accessing NULL array in host.c at line 3"), 1);
  EXPECT_EQ(KiArrayGetStrFunc(nullptr, 0, "host.c", 3), nullptr);

  KtArray* empty = KiArrayAllocate(0, 1, KI_TYPE_FLOAT);
  // The fallback to element 0 has nothing to read in an empty array, so the getter returns zero
  // after reporting 0 out of 0.
  EXPECT_EQ(KiArrayGetFltFunc(empty, 0, "host.c", 3), 0.0f);
  EXPECT_EQ(Errors("KiArrayGetFltFunc: out-of-range error (0 out of 0) in host.c at line 3"), 1);
  KiArrayDestroy(empty);
}

TEST_F(ArrayAccessTest, MatrixPairChecksOnlyThatTheElementLiesInTheData) {
  KtMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, out;
  KtArray* ints = KiArrayAllocate(6, 1, KI_TYPE_INT);  // 24 bytes: no room for a matrix
  // A matrix takes 64 bytes and the data has 24. The refusal is worded as a type mismatch although
  // the index itself is in range.
  EXPECT_FALSE(KiArraySetMtxFunc(ints, 0, m, "m.c", 2));
  EXPECT_EQ(Errors("KiArraySetMtx: array-type does not match request-type in m.c at line 2"), 1);
  // Fills the target with a non-zero pattern, so that a zero afterwards proves the failed read
  // cleared it and did not just leave it alone.
  std::memset(out, 0xff, sizeof out);
  KiArrayGetMtxFunc(ints, 0, out, "m.c", 2);
  EXPECT_EQ(out[3][3], 0.0f);
  KiArrayDestroy(ints);

  KtArray* floats = KiArrayAllocate(16, 1, KI_TYPE_FLOAT);  // exactly one matrix of bytes
  EXPECT_TRUE(KiArraySetMtxFunc(floats, 0, m, "m.c", 2));
  // Rows are stored one after another, so float 15 is m[3][3], the last 1 of the identity.
  EXPECT_EQ(KiArrayGetFlt(floats, 15), 1.0f);
  EXPECT_FALSE(KiArraySetMtxFunc(floats, 16, m, "m.c", 2));
  EXPECT_EQ(Errors("KiArraySetMtx: out-of-range error (16 out of 16) in m.c at line 2"), 1);
  KiArrayDestroy(floats);

  KtArray* matrices = KiArray(1, 1, KI_TYPE_MATRIX, &m);
  // Index 3 of a one-element array falls back to element 0. The target was zeroed by the failed
  // read above, so its match with m can only come from this call.
  KiArrayGetMtxFunc(matrices, 3, out, "m.c", 2);
  EXPECT_EQ(Errors("KiArrayGetMtx: out-of-range error in m.c at line 2"), 1);
  EXPECT_EQ(std::memcmp(out, m, sizeof m), 0);
  KiArrayGetMtxFunc(nullptr, 0, out, "m.c", 2);
  EXPECT_EQ(Errors("KiArrayGetMtx: accessing NULL array in m.c at line 2"), 1);
  EXPECT_FALSE(KiArraySetMtxFunc(nullptr, 0, m, "m.c", 2));
  EXPECT_EQ(Errors("KiArraySetMtx: accessing NULL array in m.c at line 2"), 1);
  KiArrayDestroy(matrices);
}

TEST_F(ArrayAccessTest, ReadElementCopiesByTypeAndWarnsOfAMismatchOnce) {
  KtArray* rgb = KiArray(2, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}, KtRGB{4, 5, 6});
  KtRGB colour;
  EXPECT_TRUE(ArrayReadElement(rgb, 1, KI_TYPE_RGB, &colour));
  EXPECT_EQ(colour.b, 6.0f);
  float f;
  // The mismatched read is tried twice on purpose: both must fail, yet at most one warning may
  // appear.
  EXPECT_FALSE(ArrayReadElement(rgb, 0, KI_TYPE_FLOAT, &f));
  EXPECT_FALSE(ArrayReadElement(rgb, 0, KI_TYPE_FLOAT, &f));
  // The warning is once per process, so another test may have used it up already.
  EXPECT_LE(Warnings("value mismatch problem:  attempting to get a 'FLOAT' value from a 'RGB' array"), 1);
  EXPECT_FALSE(ArrayReadElement(rgb, 2, KI_TYPE_RGB, &colour));
  EXPECT_EQ(Errors("out-of-range error (index 2 of 2)"), 1);
  EXPECT_FALSE(ArrayReadElement(nullptr, 0, KI_TYPE_RGB, &colour));
  EXPECT_EQ(Errors("accessing NULL array"), 1);
  KiArrayDestroy(rgb);

  KtMatrix m = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}, out = {};
  KtArray* matrices = KiArray(1, 1, KI_TYPE_MATRIX, &m);
  float(*target)[4] = out;
  // For a matrix the destination is the address of a row pointer: the 64 bytes go to where target
  // points, not over target itself.
  EXPECT_TRUE(ArrayReadElement(matrices, 0, KI_TYPE_MATRIX, &target));
  EXPECT_EQ(out[2][2], 2.0f);
  KiArrayDestroy(matrices);
}

}  // namespace
}  // namespace kivrel
