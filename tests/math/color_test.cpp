// Gamma, the colour ramp, the non-finite tests and quantisation.
#include "math/color.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "ki/math.h"
#include "math/vector.h"

namespace kivrel {
namespace {

// Runs the value through all three channels in place and hands back red alone, so a fault confined
// to green or blue would not show in the cases built on it.
float Gamma(float value, float gamma) {
  KtRGB c = {value, value, value};
  KiColorGamma(&c, gamma);
  return c.r;
}

// The exponent applied is 1 / gamma: 0.5 at gamma 2.2 gives 0.5^0.4545 = 0.72974, and 0.25 at
// gamma 1/1.5 gives 0.25^1.5 = 0.125. A tolerance of 0 demands the exact float.
TEST(Color, GammaApproximatesThePower) {
  const struct {
    float value, gamma, expected, tolerance;
  } kCases[] = {
      {0.5f, 2.2f, 0.72974f, 1e-4f},
      {1.0f, 2.2f, 1.0f, 1e-3f},
      {0.0f, 2.2f, 0.0f, 0.0f},
      {-0.5f, 2.2f, -0.5f, 0.0f},  // below 1e-6 the fast path keeps the value
      {5e-7f, 2.2f, 5e-7f, 0.0f},
      {0.5f, 4.0f, std::pow(0.5f, 0.25f), 0.0f},  // exponent 1/4: the standard power
      {0.25f, 1.0f / 1.5f, 0.125f, 1e-4f},        // exponent above 1
  };
  for (const auto& c : kCases)
    EXPECT_NEAR(Gamma(c.value, c.gamma), c.expected, c.tolerance) << c.value << " " << c.gamma;
  // The standard power has no real result for a negative base and a fractional exponent, so here
  // the value becomes NaN instead of being kept as on the fast path.
  EXPECT_TRUE(std::isnan(Gamma(-0.5f, 4.0f)));
}

TEST(Color, GammaOfOneTouchesNothingAndAlphaNeverChanges) {
  KtRGB nan = {NAN, 0.5f, 2.0f};
  KiColorGamma(&nan, 1.0f);
  // NaN never compares equal, even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(nan.r));
  EXPECT_EQ(nan.b, 2.0f);

  KtRGBA c = {0.5f, 0.25f, 1.0f, 0.5f};
  KiRGBAGamma(&c, 2.2f);
  EXPECT_NEAR(c.r, 0.72974f, 1e-4f);
  EXPECT_EQ(c.a, 0.5f);
}

// The power of a tiny base overflowed the exponent bits into garbage (1e-5 to the 10th gave
// -1.2e27); out of range it now gives 0 or the largest float.
TEST(Color, FastPowerClampsOutOfRange) {
  const struct {
    float value, exponent, expected;
  } kCases[] = {
      {1e-5f, 10.0f, 0.0f},
      {1e5f, 10.0f, FLT_MAX},
      {2.0f, 127.5f, std::pow(2.0f, 127.5f)},
      {1e-4f, 2.0f, 1e-8f},
  };
  for (const auto& c : kCases) {
    float rgb[3] = {c.value, c.value, c.value};
    ColorPow(rgb, c.exponent);
    // The tolerance is relative, so an expected 0 must be met exactly. 2^127.5 still fits below
    // FLT_MAX and must not be clamped, while 1e5^10 = 1e50 must.
    EXPECT_NEAR(rgb[0], c.expected, 1e-3f * c.expected) << c.value << "^" << c.exponent;
    EXPECT_GE(rgb[0], 0.0f);
  }
}

// Values outside the positions take the nearest end colour, and NaN takes the first.
TEST(Color, HeatMapInterpolatesTheRamp) {
  const KtRGB colors[] = {KI_RGB_BLACK, KI_RGB_WHITE};
  const float positions[] = {0, 1};
  const struct {
    float value;
    float expected;
  } kCases[] = {{0.5f, 0.5f}, {0.25f, 0.25f}, {-1, 0}, {2, 1}, {0, 0}, {1, 1}, {NAN, 0}};
  for (const auto& c : kCases) {
    KtRGB r = KiColorHeatMap(colors, positions, 2, c.value);
    EXPECT_EQ(r, (KtRGB{c.expected, c.expected, c.expected})) << c.value;
  }
  // An empty ramp answers magenta without reading its null arrays; a ramp of one entry gives that
  // colour even below its position.
  EXPECT_EQ(KiColorHeatMap(nullptr, nullptr, 0, 0.5f), (KtRGB{1, 0, 1}));
  EXPECT_EQ(KiColorHeatMap(colors + 1, positions, 1, -5), KI_RGB_WHITE);
}

TEST(Color, CorruptionTestsReadTheirComponentsOnly) {
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (float b : bad) {
    KtRGBA rgba = {0, 0, 0, b};
    EXPECT_TRUE(KiRGBACorrupted(&rgba));
    KtRGB rgb = {0, b, 0};
    EXPECT_TRUE(KiRGBCorrupted(&rgb));
    KtVector v = {0, 0, b};
    EXPECT_FALSE(KiV3Exists(&v));
    EXPECT_FALSE(KiIsFinite(b));
  }
  KtRGBA fine = {FLT_MAX, -FLT_MAX, 0, 1};
  EXPECT_FALSE(KiRGBACorrupted(&fine));
  EXPECT_FALSE(KiRGBCorrupted(reinterpret_cast<const KtRGB*>(&fine)));
  EXPECT_TRUE(KiV3Exists(&KI_V3_NEGZ));
}

// Halves round up: 0.5/255 scales to 0.5 in 8 bits and 128.5 in 16, giving 1 and 129. NaN becomes
// 0, and infinities clamp like other values out of range.
TEST(Quantize, WithoutDitherRoundsAndClamps) {
  const struct {
    float value;
    int expected8, expected16;
  } kCases[] = {
      {0.5f / 255, 1, 129}, {1.0f, 255, 65535},     {2.0f, 255, 65535}, {-1.0f, 0, 0},
      {NAN, 0, 0},          {INFINITY, 255, 65535}, {-INFINITY, 0, 0},  {0.0f, 0, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(KiQuantize8bit(3, 4, 0, c.value, false), c.expected8) << c.value;
    EXPECT_EQ(KiQuantize16bit(3, 4, 0, c.value, false), c.expected16) << c.value;
  }
}

TEST(Quantize, DitherIsAHashOfPixelAndChannel) {
  // value*255 = 76.5: every pixel gives 76 or 77, half of them each, the same each time.
  double sum = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      int q = KiQuantize8bit(x, y, 0, 0.3f, true);
      ASSERT_TRUE(q == 76 || q == 77) << q;
      ASSERT_EQ(q, KiQuantize8bit(x, y, 0, 0.3f, true));
      sum += q;
    }
  // With 65536 independent draws the mean strays by about 0.5/256 = 0.002, so 0.02 leaves wide
  // room.
  EXPECT_NEAR(sum / (256 * 256), 76.5, 0.02);

  int differ = 0;
  for (int x = 0; x < 64; ++x)
    differ += KiQuantize8bit(x, 0, 0, 0.3f, true) != KiQuantize8bit(x, 0, 1, 0.3f, true);
  // Unrelated offsets would differ at about 32 of the 64 pixels; a hash that ignored the channel
  // would give 0.
  EXPECT_GT(differ, 8);
}

TEST(Quantize, DitherOffsetStaysBelowOne) {
  // The offsets cover [0, 1) evenly and never reach 1, which would lift exact values.
  float lowest = 1, highest = 0;
  for (int x = 0; x < 4096; ++x) {
    float d = DitherOffset(x, 17, 2);
    lowest = std::fmin(lowest, d);
    highest = std::fmax(highest, d);
  }
  EXPECT_LT(lowest, 0.01f);
  EXPECT_GT(highest, 0.99f);
  EXPECT_LT(highest, 1.0f);
  // The factor lies slightly below 2^-32. With 2^-32 itself the largest hash would give 1 - 2^-32,
  // which rounds to 1.0f; this one lands on the float just under 1.
  EXPECT_EQ(float(double(0xFFFFFFFFu) * 2.3283063671497593e-10), std::nextafter(1.0f, 0.0f));
  EXPECT_EQ(KiQuantize8bit(9, 9, 0, 1.0f, true), 255);
}

TEST(Color, OperatorsWorkComponentwise) {
  const KtRGB a = {1, 2, 3}, b = {0.5f, 0.25f, 2};
  EXPECT_EQ(a * b, (KtRGB{0.5f, 0.5f, 6}));
  EXPECT_EQ(a + b * 2.0f, (KtRGB{2, 2.5f, 7}));
  EXPECT_EQ(ToRGBA(a), (KtRGBA{1, 2, 3, 1}));
  KtRGBA c = ToRGBA(b, 0.5f);
  c *= 2.0f;
  // Scaling a KtRGBA includes alpha, index 3: 0.5 * 2 = 1.
  EXPECT_EQ(c[3], 1.0f);
  EXPECT_NE(a, b);
  const KtVector x = KI_V3_X, z = KI_V3_Z;
  EXPECT_EQ(Cross(z, x), (KtVector{0, 1, 0}));
  EXPECT_EQ(-z, KI_V3_NEGZ);
  EXPECT_EQ(x - x, KI_V3_ZERO);
}

}  // namespace
}  // namespace kivrel
