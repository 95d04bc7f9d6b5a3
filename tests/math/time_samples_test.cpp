// Time samples against the worked values of their definition.
#include "math/time_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivrel {
namespace {

// Checks the conversion between a time and a fraction over sorted sample times, and from that
// fraction to a pair of keys. The samples divide the fraction range 0 to 1 evenly however unevenly
// the times are spaced. Fractions derived from a time stop at 0.999999, so the interval index
// found from them stays inside the last interval.
const float kTwo[] = {99, 100};
const float kFour[] = {5, 6, 9, 10};

TEST(TimeSamples, CheckWantsTwoStrictlyIncreasingSamples) {
  const float equal[] = {1, 1};
  EXPECT_FALSE(TimeSamplesCheck(1, kTwo));
  EXPECT_TRUE(TimeSamplesCheck(2, kTwo));
  EXPECT_TRUE(TimeSamplesCheck(4, kFour));
  EXPECT_FALSE(TimeSamplesCheck(2, equal));
}

TEST(TimeSamples, MapAndUnmapAreInverse) {
  const struct {
    float u, t;
    const float* s;
    uint32_t n;
  } kCases[] = {
      {0, 99, kTwo, 2},        {0.75f, 99.75f, kTwo, 2}, {1, 100, kTwo, 2},      {0.5f, 7.5f, kFour, 4},
      {1 / 3.0f, 6, kFour, 4}, {2 / 3.0f, 9, kFour, 4},  {0.9f, 9.7f, kFour, 4}, {0, 5, kFour, 4},
  };
  for (const auto& c : kCases) {
    // With four samples u = 0.9 scales to 0.9 * 3 = 2.7: interval 2, between 9 and 10, at 0.7,
    // hence 9.7.
    EXPECT_NEAR(TimeSamplesMap(c.u, c.n, c.s), c.t, 1e-4) << c.u;
    // u = 1 is left out because unmapping the last time yields 0.999999 instead.
    if (c.u < 1) {
      EXPECT_NEAR(TimeSamplesUnmap(c.t, c.n, c.s), c.u, 1e-5) << c.t;
    }
  }
}

TEST(TimeSamples, UnmapStaysBelowOne) {
  EXPECT_FLOAT_EQ(TimeSamplesUnmap(10, 4, kFour), 0.999999f);
  EXPECT_FLOAT_EQ(TimeSamplesUnmap(50, 4, kFour), 0.999999f);
}

// Key fractions, and the key interval and weight they give over a number of keys.
TEST(TimeSamples, KeyFractionsAndIntervals) {
  const float half[] = {0, 0.5f, 1}, unit[] = {0, 1}, offset[] = {-0.5f, 0.5f};
  // Adding 0.5 to this value gives 1 - 2^-25, which rounds to exactly 1 in float, so the cap must
  // apply after the arithmetic and not only to late times.
  const float below_half = std::nextafter(0.5f, 0.0f);
  const struct {
    const float* s;
    uint32_t n;
    float t;
    float f;
    uint32_t keys, interval;
    float fraction;
  } kCases[] = {
      {half, 3, -1, 0, 3, 0, 0},
      {half, 3, 0.25f, 0.25f, 3, 0, 0.5f},
      {half, 3, 0.25f, 0.25f, 2, 0, 0.25f},
      {half, 3, 0.5f, 0.5f, 3, 1, 0},
      {half, 3, 0.75f, 0.75f, 3, 1, 0.5f},
      {half, 3, 1, 0.999999f, 3, 1, 2 * 0.999999f - 1},
      {unit, 2, 0.3f, 0.3f, 4, 0, 0.3f * 3},
      {unit, 2, 7, 0.999999f, 2, 0, 0.999999f},
      // Two samples must not round a time just below the last to 1, past the last interval.
      {offset, 2, below_half, 0.999999f, 2, 0, 0.999999f},
      {unit, 2, std::numeric_limits<float>::quiet_NaN(), 0, 3, 0, 0},
  };
  for (const auto& c : kCases) {
    const float f = TimeToKeyFraction(c.t, c.n, c.s);
    EXPECT_FLOAT_EQ(f, c.f) << c.t;
    // The second argument counts intervals, one fewer than the keys. A fraction of 0.25 over three
    // keys scales to 0.5, halfway through interval 0; 0.5 scales to 1 and starts interval 1.
    const KeyInterval k = KeyIntervalAt(f, c.keys - 1);
    EXPECT_EQ(k.index, c.interval) << c.t;
    EXPECT_FLOAT_EQ(k.fraction, c.fraction) << c.t;
  }
}

}  // namespace
}  // namespace kivrel
