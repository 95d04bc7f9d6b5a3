// User-data arrays to float channels and back, by element type.
#include "mesh/subdiv/user_data_floats.h"

#include <cmath>
#include <vector>

#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

using UserDataFloats = LoggedTest;

// No expected value below equals this, so a float that still holds it was not written.
constexpr float kUntouched = -7;

// The buffer is filled with the marker before the conversion, and `room` may exceed what the
// conversion should write, so that an overrun shows.
std::vector<float> ToFloats(const KtArray* a, int stride, size_t room) {
  std::vector<float> out(room, kUntouched);
  UserDataToFloats(a, stride, out.data());
  return out;
}

TEST_F(UserDataFloats, CountsAndConversionsByType) {
  const KtMatrix m = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
  // `floats` is what the array itself needs per element, and `stride` is what the caller gives
  // each one. A wider stride is padded with 0 and a narrower one drops components: RGB (1,2,3)
  // becomes 1, 2, 3, 0 at stride 4 and 1, 2 at stride 2. For sub-arrays the count is the longest
  // length, so lengths 2 and 3 give 3 and the shorter one is padded.
  const struct {
    const char* what;
    KtArray* array;
    uint32_t floats;
    int stride;
    std::vector<float> expected;  // then untouched to the end of the buffer
  } kCases[] = {
      {"BYTE", KiArray(2, 1, KI_TYPE_BYTE, 7, 255), 1, 1, {7, 255}},
      {"INT", KiArray(2, 1, KI_TYPE_INT, -3, 4), 1, 1, {-3, 4}},
      {"UINT", KiArray(1, 1, KI_TYPE_UINT, 4000000000u), 1, 1, {4e9f}},
      {"BOOL", KiArray(2, 1, KI_TYPE_BOOLEAN, 1, 0), 1, 2, {1, 0, 0, 0}},
      {"POINT2", KiArray(1, 1, KI_TYPE_POINT2, KtPoint2{1, 2}), 2, 2, {1, 2}},
      {"RGB in 4 floats",
       KiArray(2, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}, KtRGB{4, 5, 6}),
       3,
       4,
       {1, 2, 3, 0, 4, 5, 6, 0}},
      {"RGB in 2 floats", KiArray(2, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}, KtRGB{4, 5, 6}), 3, 2, {1, 2, 4, 5}},
      {"RGBA", KiArray(1, 1, KI_TYPE_RGBA, KtRGBA{1, 2, 3, 4}), 4, 4, {1, 2, 3, 4}},
      {"MATRIX",
       KiArray(1, 1, KI_TYPE_MATRIX, &m),
       16,
       16,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"second key unread", KiArray(1, 2, KI_TYPE_FLOAT, 1.0, 2.0), 1, 1, {1}},
      {"INT sub-arrays of 2 and 3",
       KiArray(2, 1, KI_TYPE_ARRAY, KiArray(2, 1, KI_TYPE_INT, 1, 2), KiArray(3, 1, KI_TYPE_INT, 3, 4, 5)),
       3,
       3,
       {1, 2, 0, 3, 4, 5}},
      {"sub-arrays cut to the stride",
       KiArray(2, 1, KI_TYPE_ARRAY, KiArray(2, 1, KI_TYPE_INT, 1, 2), KiArray(3, 1, KI_TYPE_INT, 3, 4, 5)),
       3,
       2,
       {1, 2, 3, 4}},
      {"compound sub-array",
       KiArray(1, 1, KI_TYPE_ARRAY, KiArray(2, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}, KtRGB{})),
       0,
       0,
       {}},
      {"STRING", KiArray(1, 1, KI_TYPE_STRING, "a"), 0, 1, {0}},
      {"NODE", KiArray(1, 1, KI_TYPE_NODE, nullptr), 0, 1, {0}},
  };
  for (const auto& c : kCases) {
    ASSERT_NE(c.array, nullptr) << c.what;
    EXPECT_EQ(UserDataFloatCount(c.array), c.floats) << c.what;
    // The four extra floats must keep the marker after the conversion.
    const std::vector<float> out = ToFloats(c.array, c.stride, c.expected.size() + 4);
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], i < c.expected.size() ? c.expected[i] : kUntouched) << c.what << " float " << i;
    KiArrayDestroy(c.array);
  }
  // These totals cover the count and the conversion of each case together, so they depend on both
  // calls having run.
  EXPECT_EQ(Warnings("attempting to subdivide array of compound data-type (array of RGB)"), 1);
  EXPECT_EQ(Warnings("attempting to subdivide string data type!"), 1);
  EXPECT_EQ(Warnings("attempting to subdivide pointer data type!"), 2);  // counted, then converted
  EXPECT_EQ(UserDataFloatCount(nullptr), 0u);
}

TEST_F(UserDataFloats, BackToValuesTruncates) {
  // The calls below read overlapping windows of this list: bytes take entries 0 to 2, ints 3 and
  // 4, the uint 5, bools 6 to 8, and the RGB 4 and 5.
  const float in[] = {255.7f, -0.5f, 256.5f, -1.5f, 2.9f, 4294967296.0f, 0.5f, 0, NAN};
  KtArray* bytes = KiArrayAllocate(3, 1, KI_TYPE_BYTE);
  KtArray* ints = KiArrayAllocate(2, 1, KI_TYPE_INT);
  KtArray* uints = KiArrayAllocate(1, 1, KI_TYPE_UINT);
  KtArray* bools = KiArrayAllocate(3, 1, KI_TYPE_BOOLEAN);
  KtArray* rgbs = KiArrayAllocate(1, 1, KI_TYPE_RGB);
  ASSERT_TRUE(FloatsToUserData(bytes, 1, in));
  ASSERT_TRUE(FloatsToUserData(ints, 1, in + 3));
  ASSERT_TRUE(FloatsToUserData(uints, 1, in + 5));
  ASSERT_TRUE(FloatsToUserData(bools, 1, in + 6));
  ASSERT_TRUE(FloatsToUserData(rgbs, 2, in + 4));  // the third component beyond the stride is 0
  EXPECT_EQ(KiArrayGetByte(bytes, 0), 255);
  // Truncation goes toward zero, so -0.5 becomes 0 and, below, -1.5 becomes -1 where rounding down
  // would give -2.
  EXPECT_EQ(KiArrayGetByte(bytes, 1), 0);
  EXPECT_EQ(KiArrayGetByte(bytes, 2), 0);  // 256, low 8 bits
  EXPECT_EQ(KiArrayGetInt(ints, 0), -1);
  EXPECT_EQ(KiArrayGetInt(ints, 1), 2);
  EXPECT_EQ(KiArrayGetUInt(uints, 0), 0u);  // 2^32, low 32 bits
  // A bool tests for nonzero and does not truncate first, or 0.5 would read as false.
  EXPECT_TRUE(KiArrayGetBool(bools, 0));
  EXPECT_FALSE(KiArrayGetBool(bools, 1));
  EXPECT_TRUE(KiArrayGetBool(bools, 2));  // NaN is not 0
  const KtRGB c = KiArrayGetRGB(rgbs, 0);
  EXPECT_EQ(c.r, 2.9f);
  EXPECT_EQ(c.g, 4294967296.0f);
  EXPECT_EQ(c.b, 0.0f);
  KtArray* strings = KiArrayAllocate(1, 1, KI_TYPE_STRING);
  // Strings have no float form, so the conversion reports false.
  EXPECT_FALSE(FloatsToUserData(strings, 1, in));
  for (KtArray* a : {bytes, ints, uints, bools, rgbs, strings}) KiArrayDestroy(a);
}

}  // namespace
}  // namespace kivrel::testing
