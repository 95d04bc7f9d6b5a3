// Quantised texture coordinates and packed normals against the formulas of their forms.
#include "scene/compressed_arrays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ki/memory.h"

namespace kivrel {
namespace {

// Codes come in pairs, u then v, and each coordinate is scaled by its own minimum and maximum. The
// one struct is refilled by each call, so its array is freed before the next.
TEST(CompressedUVsTest, CodesSpanTheRangeOfTheInput) {
  const float uvs[] = {0, 0, 1, 0.5f, 0.5f, 1};
  CompressedUVs packed;
  CompressUVArray(packed, 3, uvs);
  ASSERT_NE(packed.data, nullptr);
  EXPECT_EQ(packed.min.x, 0.0f);
  EXPECT_EQ(packed.max.y, 1.0f);
  // Codes truncate: 0.5 of the range is 0.5 * 65535 = 32767.5, which is stored as 32767.
  const uint16_t expected[] = {0, 0, 65535, 32767, 32767, 65535};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packed.data[i], expected[i]) << i;
  EXPECT_EQ(packed.get(1).x, 1.0f);
  KiFree_func(packed.data);

  // A coordinate without range quantises to 0 and decodes to its one value.
  const float flat[] = {0.1f, 0.3f, 0.7f, 0.3f};
  CompressUVArray(packed, 2, flat);
  // Indices 1 and 3 are the v codes of the two pairs. Both v are 0.3, so max - min is 0 and cannot
  // serve as a divisor.
  EXPECT_EQ(packed.data[1], 0);
  EXPECT_EQ(packed.data[3], 0);
  EXPECT_EQ(packed.min.y, 0.3f);
  EXPECT_EQ(packed.get(1).y, 0.3f);
  KiFree_func(packed.data);

  // A pair that is not a number sets no bound, even as the first pair, and quantises to 0.
  const float bad_first[] = {NAN, NAN, 0, 0, 1, 0.5f};
  CompressUVArray(packed, 3, bad_first);
  // Bounds seeded from the first pair would stay NaN, because every ordered comparison with NaN is
  // false.
  EXPECT_EQ(packed.min.x, 0.0f);
  EXPECT_EQ(packed.min.y, 0.0f);
  EXPECT_EQ(packed.max.x, 1.0f);
  EXPECT_EQ(packed.max.y, 0.5f);
  const uint16_t bad_expected[] = {0, 0, 0, 0, 65535, 65535};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packed.data[i], bad_expected[i]) << i;
  KiFree_func(packed.data);

  // An empty input must overwrite the pointer left from the array just freed, and it leaves
  // nothing to free.
  CompressUVArray(packed, 0, flat);
  EXPECT_EQ(packed.data, nullptr);
  EXPECT_EQ(packed.max.x, 0.0f);
}

TEST(CompressedUVsTest, DecodedValuesLieWithinOneStepOfTheInput) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-1231.43f, -534.17f);
  std::vector<float> uvs(2 * 1000);
  for (float& c : uvs) c = coordinate(random);
  CompressedUVs packed;
  CompressUVArray(packed, 1000, uvs.data());
  const float step_u = (packed.max.x - packed.min.x) / 65535, step_v = (packed.max.y - packed.min.y) / 65535;
  for (uint32_t i = 0; i < 1000; ++i) {
    const KtPoint2 p = packed.get(i);
    // Truncation can lose almost a whole step, here about 697 / 65535 = 0.0106, so half a step
    // would be too strict. The extra 1% leaves room for float rounding.
    ASSERT_NEAR(p.x, uvs[2 * i], 1.01 * step_u) << i;
    ASSERT_NEAR(p.y, uvs[2 * i + 1], 1.01 * step_v) << i;
  }
  KiFree_func(packed.data);
}

TEST(PackedNormalTest, AxesComeBackExactly) {
  const KtVector kAxes[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const KtVector& n : kAxes) {
    const KtVector back = PackedNormal(n).get();
    EXPECT_EQ(back.x, n.x);
    EXPECT_EQ(back.y, n.y);
    EXPECT_EQ(back.z, n.z);
  }
  // On the folded half, the flushed components take a positive sign.
  EXPECT_EQ(PackedNormal(KtVector{0, 0, -1}).code, 0x7fff7fffu);
  // Had the sign of -1e-6 been kept, its half of the code would be negative and this vector would
  // pack differently from the exact -z axis.
  EXPECT_EQ(PackedNormal(KtVector{1e-6f, -1e-6f, -1}).code, 0x7fff7fffu);
  // A zero vector or one with a NaN gets code 0, the same as +z, so it decodes to (0, 0, 1).
  EXPECT_EQ(PackedNormal(KtVector{0, 0, 0}).code, 0u);
  EXPECT_EQ(PackedNormal(KtVector{NAN, 0, 1}).code, 0u);
  EXPECT_EQ(PackedNormal(KtVector{0, 0, 1}).code, 0u);  // (0, 0) is the pole
}

TEST(PackedNormalTest, RandomDirectionsStayClose) {
  std::mt19937 random(3);
  std::normal_distribution<float> gauss;
  uint32_t* codes;
  std::vector<KtVector> normals(5000);
  // Three independent normal variates, scaled to unit length, spread the directions evenly over
  // the sphere.
  for (KtVector& n : normals) {
    n = {gauss(random), gauss(random), gauss(random)};
    const float l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    n = {n.x / l, n.y / l, n.z / l};
  }
  codes = CompressNormalArray(uint32_t(normals.size()), normals.data());
  ASSERT_NE(codes, nullptr);
  for (size_t i = 0; i < normals.size(); ++i) {
    const KtVector d = PackedNormal::FromCode(codes[i]).get();
    const float dot = d.x * normals[i].x + d.y * normals[i].y + d.z * normals[i].z;
    // A dot product of 0.999999 is an angle of about 0.0014 radians, or 0.08 degrees.
    ASSERT_GT(dot, 0.999999f) << i;
  }
  KiFree_func(codes);
  EXPECT_EQ(CompressNormalArray(0, normals.data()), nullptr);
}

TEST(PackedNormalTest, RepackingSettlesAfterOneStep) {
  // The counter is 64 bits wide because a 32-bit one would wrap when the last step of 4999 passes
  // the bound, and the loop would start over.
  for (uint64_t c = 0; c < 0xffffffffu; c += 4999) {
    const PackedNormal pn = PackedNormal::FromCode(uint32_t(c));
    const PackedNormal pn2(pn.get());
    // A code may change on the first repacking, since different codes can stand for one direction.
    // The code it changes to must then be stable.
    if (pn2.code == c) continue;
    ASSERT_EQ(PackedNormal(pn2.get()).code, pn2.code) << std::hex << c;
  }
}

}  // namespace
}  // namespace kivrel
