// The fast approximations, through the exported exponential and the four-wide forms.
#include "math/fast_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ki/math.h"

namespace kivrel {
namespace {

// Checks the fast approximations in three ways: against the C library within a stated number of
// float steps, against exact bit patterns at chosen arguments, and for how they treat NaN and
// arguments outside their range. UlpDistance supplies the step count for the sweeps over the
// exponential and over the wide sine and cosine. Four-wide results are read lane by lane and held
// to the scalar function or to a constant.
int64_t UlpDistance(float a, float b) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    // Negative floats grow in magnitude as their bits grow, so they are mirrored below zero to
    // make the keys ordered: 0x80000001 becomes -1, and -0.0f and 0.0f both become 0.
    return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
  };
  // The 64-bit keys keep the difference from overflowing when the arguments have opposite signs
  // and large magnitudes.
  return std::llabs(key(a) - key(b));
}

TEST(FastExp, Within392UlpsOfExpfAndConstantOutside) {
  int64_t worst = 0;
  for (float x = -72.0f; x <= 72.0f; x += 1e-4f) worst = std::max(worst, UlpDistance(fast_exp(x), expf(x)));
  EXPECT_LE(worst, 392);
  EXPECT_GT(worst, 300);  // the approximation is what it is, not the library's exp

  const struct {
    float x;
    uint32_t bits;
  } kClamped[] = {{72, 0x736A9882},  {100, 0x736A9882},  {INFINITY, 0x736A9882},
                  {-72, 0x0B8BAD2C}, {-100, 0x0B8BAD2C}, {-INFINITY, 0x0B8BAD2C}};
  // Comparing bits demands that arguments beyond 72 in magnitude give exactly the result at 72 or
  // -72.
  for (const auto& c : kClamped) EXPECT_EQ(std::bit_cast<uint32_t>(fast_exp(c.x)), c.bits) << c.x;
  EXPECT_EQ(fast_exp(0.0f), 1.0f);
  EXPECT_EQ(fast_exp(-0.0f), 1.0f);
}

TEST(FastExp, NaNGivesNaNInTheScalarFormAndTheFloorInTheWideForm) {
  EXPECT_TRUE(std::isnan(fast_exp(NAN)));
  // Each lane holds a different case, so the NaN in lane 0 must not disturb its neighbours.
  FloatSIMD wide = fast_expf(FloatSIMD(NAN, 0.0f, 100.0f, -1.0f));
  EXPECT_EQ(std::bit_cast<uint32_t>(wide[0]), 0x0B8BAD2Cu);
  EXPECT_EQ(wide[1], 1.0f);
  EXPECT_EQ(wide[2], fast_exp(100.0f));
  EXPECT_EQ(wide[3], fast_exp(-1.0f));
}

TEST(FastTrig, ExactValuesAtTheQuarterTurns) {
  const float half_pi = std::bit_cast<float>(0x3FC90FDBu), pi = std::bit_cast<float>(0x40490FDBu);
  const float three_quarters = std::bit_cast<float>(0x4016CBE4u);
  const struct {
    float (*f)(float);
    float x;
    uint32_t bits;
  } kCases[] = {
      {fast_sinf, 0, 0},           {fast_sinf, half_pi, 0x3F800000},
      {fast_sinf, pi, 0},          {fast_sinf, three_quarters, 0x3F353F61},
      {fast_cosf, 0, 0x3F800000},  {fast_cosf, half_pi, 0},
      {fast_cosf, pi, 0xBF800000}, {fast_cosf, three_quarters, 0xBF353F61},
  };
  // Compared as floats rather than bits, so a result of -0 passes where the table lists 0.
  for (const auto& c : kCases) EXPECT_EQ(c.f(c.x), std::bit_cast<float>(c.bits)) << c.x;
}

TEST(FastTrig, ArcFunctionsAtTheirEnds) {
  const float pi = std::bit_cast<float>(0x40490FDBu), half_pi = std::bit_cast<float>(0x3FC90FDBu);
  EXPECT_EQ(fast_acosf(-1.0f), pi);
  EXPECT_EQ(fast_acosf(1.0f), 0.0f);
  EXPECT_EQ(fast_acosf(1.00005f), 0.0f);
  EXPECT_EQ(fast_asinf(1.0f), half_pi);
  EXPECT_EQ(fast_asinf(-1.0f), -half_pi);
  EXPECT_EQ(fast_atan2f(0, 0), 0.0f);
  EXPECT_EQ(fast_atan2f(-3, 0), -half_pi);
  EXPECT_EQ(fast_atan2f(0, -2), pi);
  FloatSIMD wide = fast_acosf(FloatSIMD(-1.0f, 1.0f, 2.0f, -2.0f));
  EXPECT_EQ(wide[0], pi);
  EXPECT_EQ(wide[1], 0.0f);
  EXPECT_EQ(wide[2], 0.0f);
  EXPECT_EQ(wide[3], pi);
}

TEST(FastErf, StaysInRangeAndInvertsAtTheEnds) {
  EXPECT_EQ(fast_erff(std::numeric_limits<float>::max()), 1.0f);
  EXPECT_EQ(fast_erff(-std::numeric_limits<float>::max()), -1.0f);
  EXPECT_TRUE(std::isfinite(fast_ierff(1.0f)));
  EXPECT_TRUE(std::isfinite(fast_ierff(-1.0f)));
  EXPECT_GT(fast_ierff(1.0f), 3.0f);
  EXPECT_TRUE(std::isnan(fast_ierff(NAN)));
  EXPECT_NEAR(fast_ierff(0.5f), 0.4769362762f, 1e-4f);
}

TEST(FastFloor, ExactBeyondTheIntegerRange) {
  // 4e20 overflows a 64-bit integer, and 8388607.5 is the largest float with a fractional part.
  // For 1e-30 the floor is 0 but the ceiling is 1.
  const float kCases[] = {4e20f, -4e20f, 2.5f, -2.5f, -0.0f, 8388607.5f, 1e-30f};
  for (float x : kCases) {
    EXPECT_EQ(fast_floor(x), std::floor(x)) << x;
    EXPECT_EQ(fast_ceil(x), std::ceil(x)) << x;
  }
}

TEST(FastTrig, AccurateWideSineAndCosineShareOneReduction) {
  FloatSIMD x(-7.5f, -0.3f, 2.0f, 9.9f), s, c;
  sincos(x, s, c);
  for (int i = 0; i < 4; ++i) {
    // Exact equality: the combined call must return the same values as the separate sine and
    // cosine.
    EXPECT_EQ(s[i], sin(x)[i]);
    EXPECT_EQ(c[i], cos(x)[i]);
    EXPECT_LE(UlpDistance(s[i], sinf(x[i])), 15);
    EXPECT_LE(UlpDistance(c[i], cosf(x[i])), 15);
  }
}

}  // namespace
}  // namespace kivrel
