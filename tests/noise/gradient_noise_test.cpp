// Gradient noise and its fractal sums through the exported calls: values that follow from the
// lattice and the tables, continuity across the cells that negative coordinates fall into,
// periods, and the octave weights.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/finishes_within.h"
#include "ki/noise.h"
#include "scene/log_capture.h"

namespace kivrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

KtPoint Scaled(KtPoint p, float s) { return {p.x * s, p.y * s, p.z * s}; }

TEST(Perlin, IsZeroAtEveryLatticePoint) {
  const KtPoint kLattice[] = {{0, 0, 0}, {1, 2, 3}, {-2, -3, 7}, {255, 256, -257}, {-1, 0, 100000}};
  for (const KtPoint& p : kLattice) {
    EXPECT_EQ(KiPerlin3(p), 0.0f) << p.x << " " << p.y << " " << p.z;
    EXPECT_EQ(KiPerlin2({p.x, p.y}), 0.0f);
    EXPECT_EQ(KiPerlin4(p, -5.0f), 0.0f);
    EXPECT_EQ(KiPeriodicPerlin3(p, 3, 4, 5), 0.0f);
    EXPECT_EQ(KiPeriodicPerlin4(p, 2.0f, 3, 4, 5, 6), 0.0f);
  }
}

// At the cell centre every fade weight is 1/2 and every corner offset is +-1/2, so the value
// is the mean of the eight gradients' dot products; at (3.14, 42, 7) only the x axis is inside
// its cell.
TEST(Perlin, KnownValues) {
  EXPECT_NEAR(KiPerlin3({0.5f, 0.5f, 0.5f}), -0.25f, 1e-6f);
  EXPECT_NEAR(KiPerlin3({3.14f, 42.0f, 7.0f}), 0.13692f, 5e-6f);
}

TEST(Perlin, TwoDimensionsAreTheSliceAtZero) {
  for (float x = -3.7f; x < 4.0f; x += 0.61f)
    for (float y = -2.9f; y < 3.0f; y += 0.53f)
      EXPECT_EQ(KiPerlin2({x, y}), KiPerlin3({x, y, 0.0f})) << x << " " << y;
}

// A negative integer lies in the cell below with fraction 1; the noise must not jump there.
TEST(Perlin, IsContinuousAcrossNegativeIntegers) {
  const float kEps = 1e-4f;
  for (float c : {-1.0f, -2.0f, -17.0f}) {
    const KtPoint at = {c, 0.3f, 0.7f};
    const float v = KiPerlin3(at);
    EXPECT_NEAR(KiPerlin3({c - kEps, 0.3f, 0.7f}), v, 1e-3f) << c;
    EXPECT_NEAR(KiPerlin3({c + kEps, 0.3f, 0.7f}), v, 1e-3f) << c;
    EXPECT_NEAR(KiPerlin4({0.3f, 0.7f, 0.2f}, c + kEps), KiPerlin4({0.3f, 0.7f, 0.2f}, c - kEps), 2e-3f) << c;
    EXPECT_NEAR(KiPeriodicPerlin3({c + kEps, 0.3f, 0.7f}, 5, 5, 5),
                KiPeriodicPerlin3({c - kEps, 0.3f, 0.7f}, 5, 5, 5), 2e-3f)
        << c;
  }
}

// Beyond 2^24 a coordinate is integral; beyond 2^31 and for NaN the cell is -2^31, a defined
// value where a plain conversion would not be.
TEST(Perlin, HugeAndNaNCoordinates) {
  const float kMin = -2147483648.0f;
  // The lattice repeats every 256 cells, and 2^24 + 2 is cell 2 with fraction 0.
  EXPECT_EQ(KiPerlin3({16777218.0f, 0.5f, 0.5f}), KiPerlin3({2.0f, 0.5f, 0.5f}));
  EXPECT_EQ(KiPerlin3({0.5f, -16777216.0f, 0.5f}), KiPerlin3({0.5f, 0.0f, 0.5f}));
  for (float huge : {1e30f, -1e30f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(KiPerlin3({huge, 0.25f, 0.5f}), KiPerlin3({kMin, 0.25f, 0.5f})) << huge;
    EXPECT_EQ(KiPeriodicPerlin3({huge, 0.25f, 0.5f}, 7, 3, 3),
              KiPeriodicPerlin3({kMin, 0.25f, 0.5f}, 7, 3, 3));
  }
  EXPECT_TRUE(std::isnan(KiPerlin3({kNaN, 0.25f, 0.5f})));
  EXPECT_TRUE(std::isnan(KiPeriodicPerlin2({0.25f, kNaN}, 2, 2)));
}

TEST(PeriodicPerlin, RepeatsAcrossNegativeCells) {
  // Shifting a coordinate by the period rounds its fraction by an ulp or so.
  const float kTol = 1e-5f;
  const float kXs[] = {-4.3f, -3.5f, -0.3f, 0.5f, 2.25f};
  for (float x : kXs) {
    EXPECT_NEAR(KiPeriodicPerlin3({x, 0.2f, 0.6f}, 4, 1, 1),
                KiPeriodicPerlin3({x + 4.0f, 0.2f, 0.6f}, 4, 1, 1), kTol)
        << x;
    EXPECT_NEAR(KiPeriodicPerlin2({0.7f, x}, 2, 4), KiPeriodicPerlin2({0.7f, x + 4.0f}, 2, 4), kTol) << x;
    EXPECT_NEAR(KiPeriodicPerlin3({0.3f, 0.2f, x}, 1, 1, 4),
                KiPeriodicPerlin3({0.3f, 0.2f, x - 8.0f}, 1, 1, 4), kTol);
    EXPECT_NEAR(KiPeriodicPerlin4({0.3f, 0.2f, 0.9f}, x, 3, 3, 3, 4),
                KiPeriodicPerlin4({0.3f, 0.2f, 0.9f}, x + 4.0f, 3, 3, 3, 4), kTol);
  }
  EXPECT_NEAR(KiPeriodicPerlin3({-4.3f, 0.2f, 0.6f}, 4, 1, 1),
              KiPeriodicPerlin3({-0.3f, 0.2f, 0.6f}, 4, 1, 1), kTol);
  EXPECT_NEAR(KiPeriodicPerlin3({-3.5f, 0.2f, 0.6f}, 4, 1, 1), KiPeriodicPerlin3({0.5f, 0.2f, 0.6f}, 4, 1, 1),
              kTol);
}

TEST(PeriodicPerlin, PeriodsBelowOneAreOne) {
  const KtPoint p = {1.3f, -2.6f, 0.45f};
  const float one = KiPeriodicPerlin3(p, 1, 1, 1);
  EXPECT_EQ(KiPeriodicPerlin3(p, 0, -3, std::numeric_limits<int>::min()), one);
  EXPECT_NEAR(KiPeriodicPerlin3({p.x + 1.0f, p.y - 1.0f, p.z + 5.0f}, 0, 0, 0), one, 1e-5f);
  EXPECT_EQ(KiPeriodicPerlin4(p, 0.3f, -1, 0, 1, -7), KiPeriodicPerlin4(p, 0.3f, 1, 1, 1, 1));
}

// The periodic hash is not the permutation table, so the twins differ off the lattice.
TEST(PeriodicPerlin, DiffersFromPlainNoise) {
  int differing = 0;
  for (float x = 0.1f; x < 8.0f; x += 0.37f)
    differing += KiPeriodicPerlin3({x, 0.4f, 0.8f}, 64, 64, 64) != KiPerlin3({x, 0.4f, 0.8f});
  EXPECT_GT(differing, 15);
}

class FractalNoise : public testing::LoggedTest {};

TEST_F(FractalNoise, NoOctavesGiveZeroSilently) {
  const KtPoint p = {0.3f, 1.7f, -2.2f};
  for (int octaves : {0, -4}) {
    EXPECT_EQ(KiNoise3(p, octaves, 0.5f, -1.0f), 0.0f);
    EXPECT_EQ(KiNoise2({p.x, p.y}, octaves, 0.0f, 2.0f), 0.0f);
    EXPECT_EQ(KiNoise4(p, 0.5f, octaves, 0.0f, 2.0f), 0.0f);
    KtVector v = KiVNoise3(p, octaves, 0.0f, 2.0f);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
  }
  EXPECT_EQ(KiNoise3(p, 1, 0.0f, 0.0f), KiPerlin3(p)) << "one octave needs no lacunarity";
  EXPECT_EQ(LineCount(), 0u);
}

// The only calls in this binary with a bad lacunarity, so each dimension's first warning is
// made here.
TEST_F(FractalNoise, BadLacunarityIsOneAndWarnsOncePerDimension) {
  const KtPoint p = {0.3f, 1.7f, -2.2f};
  for (int round = 0; round < 3; ++round) {
    EXPECT_FLOAT_EQ(KiNoise3(p, 3, 0.0f, -2.0f), 3.0f * KiPerlin3(p));
    EXPECT_FLOAT_EQ(KiVNoise3(p, 3, 0.0f, 0.0f).x, 3.0f * KiPerlin3(p));
    EXPECT_FLOAT_EQ(KiNoise2({p.x, p.y}, 2, 0.0f, -1.0f), 2.0f * KiPerlin2({p.x, p.y}));
    EXPECT_FLOAT_EQ(KiVNoise2({p.x, p.y}, 2, 0.0f, -1.0f).x, 2.0f * KiPerlin2({p.x, p.y}));
    EXPECT_FLOAT_EQ(KiNoise4(p, 0.6f, 4, 0.0f, -0.5f), 4.0f * KiPerlin4(p, 0.6f));
  }
  EXPECT_EQ(Warnings("KiNoise3: lacunarity (-2) must be greater than zero"), 1);
  EXPECT_EQ(Warnings("KiNoise2: lacunarity (-1) must be greater than zero"), 1);
  EXPECT_EQ(Warnings("KiNoise4: lacunarity (-0.5) must be greater than zero"), 1);
  EXPECT_EQ(LineCount(), 3u);
}

// Octave k is at the point times lacunarity^k with weight lacunarity^-k; t is never scaled.
TEST_F(FractalNoise, OctavesAreWeightedByInverseLacunarity) {
  const KtPoint p = {0.37f, -1.21f, 2.53f};
  const float t = 0.77f;
  EXPECT_FLOAT_EQ(KiNoise3(p, 3, 0.0f, 2.0f),
                  (KiPerlin3(p) + 0.5f * KiPerlin3(Scaled(p, 2.0f))) + 0.25f * KiPerlin3(Scaled(p, 4.0f)));
  EXPECT_FLOAT_EQ(KiNoise2({p.x, p.y}, 2, 0.0f, 3.0f),
                  KiPerlin2({p.x, p.y}) + KiPerlin2({3.0f * p.x, 3.0f * p.y}) / 3.0f);
  EXPECT_FLOAT_EQ(KiNoise4(p, t, 2, 0.0f, 2.0f), KiPerlin4(p, t) + 0.5f * KiPerlin4(Scaled(p, 2.0f), t));
}

TEST_F(FractalNoise, DistortionMovesTheLookupByTheOffsetSamples) {
  const KtPoint p = {0.37f, -1.21f, 2.53f};
  const float d0 = KiPerlin3(p), d1 = KiPerlin3({p.x, p.y + 3.33f, p.z}),
              d2 = KiPerlin3({p.x, p.y + 3.33f, p.z + 7.77f});
  EXPECT_FLOAT_EQ(KiNoise3(p, 1, 0.5f, 2.0f), KiPerlin3({p.x + 0.5f * d0, p.y + 0.5f * d1, p.z + 0.5f * d2}));
  const float e0 = KiPerlin2({p.x, p.y}), e1 = KiPerlin2({p.x, p.y + 3.33f});
  EXPECT_FLOAT_EQ(KiNoise2({p.x, p.y}, 1, 2.0f, 2.0f), KiPerlin2({p.x + 2.0f * e0, p.y + 2.0f * e1}));
  const float t = 0.4f;
  const float f0 = KiPerlin4(p, t), f1 = KiPerlin4({p.x, p.y + 3.33f, p.z}, t),
              f2 = KiPerlin4({p.x, p.y + 3.33f, p.z + 7.77f}, t);
  EXPECT_FLOAT_EQ(KiNoise4(p, t, 1, 1.0f, 2.0f), KiPerlin4({p.x + f0, p.y + f1, p.z + f2}, t));
  for (float none : {0.0f, -1.0f, kNaN})
    EXPECT_EQ(KiNoise3(p, 2, none, 2.0f), KiNoise3(p, 2, 0.0f, 2.0f)) << none;
}

// The fractal sum as written, one octave after another with no distortion.
float OctaveByOctave(KtPoint p, int octaves, float lacunarity) {
  float sum = 0.0f, amplitude = 1.0f;
  for (int k = 0; k < octaves; ++k) {
    sum += KiPerlin3(p) * amplitude;
    amplitude *= 1.0f / lacunarity;
    p = Scaled(p, lacunarity);
  }
  return sum;
}

// A scene may ask for two thousand million octaves. The point and the weight settle within a
// few hundred (at lacunarity 1 they never move), and from there every octave adds its term
// again until the sum's rounding swallows it: the call ends with the bits of the whole sum.
TEST_F(FractalNoise, CountlessOctavesEndWithTheBitsOfTheirSum) {
  const KtPoint p = {0.3f, 1.7f, 2.9f};
  for (float lacunarity : {2.0f, 1.92f, 0.5f, 3.0f, kNaN}) {
    float many = 0.0f;
    testing::FinishesWithin(std::chrono::seconds(60), "the sum",
                            [&] { many = KiNoise3(p, INT_MAX - 1, 0.0f, lacunarity); });
    EXPECT_EQ(std::bit_cast<uint32_t>(many), std::bit_cast<uint32_t>(OctaveByOctave(p, 1000, lacunarity)))
        << lacunarity;
  }
  // At lacunarity 1 each octave adds the single-octave value until the sum no longer grows.
  const float once = KiPerlin3(p);
  float grown = 0.0f;
  while (grown + once != grown) grown += once;
  float many = 0.0f;
  testing::FinishesWithin(std::chrono::seconds(60), "the sum",
                          [&] { many = KiNoise3(p, INT_MAX, 0.0f, 1.0f); });
  EXPECT_EQ(std::bit_cast<uint32_t>(many), std::bit_cast<uint32_t>(grown));
  // With distortion the settled octave is the same lookup again.
  testing::FinishesWithin(std::chrono::seconds(60), "the sum",
                          [&] { many = KiNoise3(p, INT_MAX, 0.5f, 2.0f); });
  EXPECT_EQ(std::bit_cast<uint32_t>(many), std::bit_cast<uint32_t>(KiNoise3(p, 1000, 0.5f, 2.0f)));
}

TEST_F(FractalNoise, VectorComponentsAreTheSumAtFixedOffsets) {
  const KtPoint p = {1.37f, 0.21f, -0.53f};
  const KtVector v = KiVNoise3(p, 3, 0.25f, 2.1f);
  EXPECT_EQ(v.x, KiNoise3(p, 3, 0.25f, 2.1f));
  EXPECT_EQ(v.y, KiNoise3({p.x, p.y + 3.33f, p.z}, 3, 0.25f, 2.1f));
  EXPECT_EQ(v.z, KiNoise3({p.x, p.y + 3.33f, p.z + 7.77f}, 3, 0.25f, 2.1f));
  const KtVector w = KiVNoise4(p, 0.9f, 2, 0.0f, 2.0f);
  EXPECT_EQ(w.x, KiNoise4(p, 0.9f, 2, 0.0f, 2.0f));
  EXPECT_EQ(w.z, KiNoise4({p.x, p.y + 3.33f, p.z + 7.77f}, 0.9f, 2, 0.0f, 2.0f));
  const KtPoint2 u = KiVNoise2({p.x, p.y}, 2, 0.0f, 2.0f);
  EXPECT_EQ(u.y, KiNoise2({p.x, p.y + 3.33f}, 2, 0.0f, 2.0f));
}

}  // namespace
}  // namespace kivrel
