// Time samples against the worked values of their definition.
#include "math/time_samples.h"

#include <gtest/gtest.h>

namespace kivrel {
namespace {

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
    EXPECT_NEAR(TimeSamplesMap(c.u, c.n, c.s), c.t, 1e-4) << c.u;
    if (c.u < 1) {
      EXPECT_NEAR(TimeSamplesUnmap(c.t, c.n, c.s), c.u, 1e-5) << c.t;
    }
  }
}

TEST(TimeSamples, UnmapStaysBelowOne) {
  EXPECT_FLOAT_EQ(TimeSamplesUnmap(10, 4, kFour), 0.999999f);
  EXPECT_FLOAT_EQ(TimeSamplesUnmap(50, 4, kFour), 0.999999f);
}

}  // namespace
}  // namespace kivrel
