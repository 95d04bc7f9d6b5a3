// Values between motion keys: linear between evenly spaced keys, clamped outside [0, 1].
#include <cmath>
#include <cstring>
#include <limits>

#include "log_capture.h"

namespace {

using kivrel::testing::LoggedTest;

// Checks values interpolated between motion keys, with expected results worked out by hand. A time
// t is placed at t * (nkeys - 1) on the row of keys, the two neighbours are mixed by the fraction,
// and the index selects the element within each key. The comparisons are mostly exact, so a change
// in the order of the arithmetic can make them fail.
class ArrayInterpolateTest : public LoggedTest {};

TEST_F(ArrayInterpolateTest, FiveKeysAreSpreadEvenlyOverTheInterval) {
  KtArray* a = KiArray(1, 5, KI_TYPE_FLOAT, 0., 1., 2., 3., 4.);
  const struct {
    float time, expected;
  } kCases[] = {{0, 0},    {0.125f, 0.5f}, {0.25f, 1},
                {0.5f, 2}, {0.75f, 3},     {1, 4},
                {-1, 0},   {2, 4},         {std::numeric_limits<float>::quiet_NaN(), 0}};
  // Time 0.125 over five keys gives position 0.5, halfway between 0 and 1. Times -1 and 2 stop at
  // the end keys, and NaN yields the first key.
  for (const auto& c : kCases) EXPECT_EQ(KiArrayInterpolateFlt(a, c.time, 0), c.expected) << c.time;
  KiArrayDestroy(a);
}

TEST_F(ArrayInterpolateTest, MixesAreExactWhereTheMathematicsIs) {
  const float keys[5] = {1999.2f, 1999.3f, 1999.4f, 1999.5f, 1999.6f};
  KtArray* a = KiArrayConvert(1, 5, KI_TYPE_FLOAT, keys);
  // Position 0.5 again, between 1999.2f and 1999.3f. At this magnitude a careless mix is off by a
  // float step, which the exact comparison catches.
  EXPECT_EQ(KiArrayInterpolateFlt(a, 0.125f, 0), 1999.25f);
  EXPECT_EQ(KiArrayInterpolateFlt(a, 0.5f, 0), 1999.4f);
  KiArrayDestroy(a);

  KtArray* two = KiArray(1, 2, KI_TYPE_FLOAT, 0., 1.);
  for (float t : {0.0f, 0.5f, 1.0f}) EXPECT_EQ(KiArrayInterpolateFlt(two, t, 0), t);
  KiArrayDestroy(two);

  KtArray* one = KiArray(1, 1, KI_TYPE_FLOAT, 7.0);
  // A single key has no neighbour to mix with, so it is returned for a time inside the interval
  // too.
  EXPECT_EQ(KiArrayInterpolateFlt(one, 0.3f, 0), 7.0f);
  KiArrayDestroy(one);
}

TEST_F(ArrayInterpolateTest, EachComponentOfTheIndexedElement) {
  // Two points and three keys: at 0.75, halfway between keys 1 and 2 of element 1.
  KtArray* p = KiArray(2, 3, KI_TYPE_POINT, KtPoint{0, 0, 0}, KtPoint{1, 1, 1}, KtPoint{0, 0, 0},
                       KtPoint{2, 4, 6}, KtPoint{0, 0, 0}, KtPoint{4, 8, 12});
  const KtPoint r = KiArrayInterpolatePnt(p, 0.75f, 1);
  EXPECT_EQ(r.x, 3.0f);
  EXPECT_EQ(r.y, 6.0f);
  EXPECT_EQ(r.z, 9.0f);
  // Position 0.5 between keys 0 and 1 of element 1: z is (1 + 6) / 2 = 3.5, read here as a vector
  // from a point array.
  EXPECT_EQ(KiArrayInterpolateVec(p, 0.25f, 1).z, 3.5f);
  EXPECT_EQ(KiArrayInterpolateRGB(p, 1.0f, 1).b, 12.0f);
  KiArrayDestroy(p);

  KtArray* c = KiArray(1, 2, KI_TYPE_RGBA, KtRGBA{0, 0, 0, 0}, KtRGBA{1, 2, 3, 4});
  const KtRGBA half = KiArrayInterpolateRGBA(c, 0.5f, 0);
  EXPECT_EQ(half.g, 1.0f);
  EXPECT_EQ(half.a, 2.0f);
  KiArrayDestroy(c);
}

TEST_F(ArrayInterpolateTest, MatricesEntryByEntry) {
  KtMatrix r0 = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  KtMatrix r90 = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {2, 0, 0, 1}};
  KtArray* a = KiArray(1, 2, KI_TYPE_MATRIX, &r0, &r90);
  KtMatrix m;
  KiArrayInterpolateMtx(a, 0.5f, 0, m);
  const KtMatrix mean = {{0.5f, 0.5f, 0, 0}, {-0.5f, 0.5f, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 1}};
  EXPECT_EQ(std::memcmp(m, mean, sizeof m), 0);  // not a rotation: rows of length 0.707
  KiArrayInterpolateMtx(a, 3.0f, 0, m);
  EXPECT_EQ(std::memcmp(m, r90, sizeof m), 0);
  // A null target must be tolerated; the test passes if the call returns.
  KiArrayInterpolateMtx(a, 0.5f, 0, nullptr);
  KiArrayDestroy(a);
}

TEST_F(ArrayInterpolateTest, TimesJustBelowOneStayInsideTheKeys) {
  KtArray* a = KiArrayAllocate(1, 255, KI_TYPE_FLOAT);
  for (uint32_t k = 0; k < 255; ++k) KiArraySetFlt(a, k, float(k));
  // The largest float below 1 puts the position at about 253.99998, between keys 253 and 254.
  // Rounding must not make the upper neighbour key 255, which does not exist.
  const float t = std::nextafter(1.0f, 0.0f);
  const float v = KiArrayInterpolateFlt(a, t, 0);
  EXPECT_LE(v, 254.0f);
  EXPECT_GT(v, 253.99f);
  KiArrayDestroy(a);
}

}  // namespace
