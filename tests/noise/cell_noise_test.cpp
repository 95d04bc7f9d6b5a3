// Cell and cellular noise through the exported calls: values constant per cell, the cells of
// negative and huge coordinates, the nearest feature points and what each output receives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "ki/noise.h"

namespace kivrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float Length(const KtVector& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// The two points lie in cells (0, 0, 0) and (2, 3, -1). Any change to the hash or to how a cell is
// chosen shows up here.
TEST(CellNoise, KnownValues) {
  EXPECT_FLOAT_EQ(KiCellNoise3({0.5f, 0.5f, 0.5f}), 0.7501962f);
  EXPECT_FLOAT_EQ(KiCellNoise3({2.1f, 3.9f, -0.5f}), 0.4495687f);
}

// Cells are not plain floors: a negative integer shares the cell of the numbers just below it, so
// -2.0 goes with -2.5 and not with -1.5, while 2.0 goes with 2.5. The fourth coordinate follows
// the same rule, with -1.0 and -1.7 together in cell -2.
TEST(CellNoise, IsConstantOverACellAndNegativeIntegersBelongBelow) {
  EXPECT_EQ(KiCellNoise3({2.1f, 3.9f, -0.5f}), KiCellNoise3({2.9f, 3.0f, -0.01f}));
  EXPECT_NE(KiCellNoise3({2.1f, 3.9f, -0.5f}), KiCellNoise3({2.1f, 4.0f, -0.5f}));
  EXPECT_EQ(KiCellNoise3({-2.0f, 0.5f, 0.5f}), KiCellNoise3({-2.5f, 0.5f, 0.5f})) << "-2.0 is in cell -3";
  EXPECT_NE(KiCellNoise3({-2.0f, 0.5f, 0.5f}), KiCellNoise3({-1.5f, 0.5f, 0.5f}));
  EXPECT_EQ(KiCellNoise3({2.0f, 0.5f, 0.5f}), KiCellNoise3({2.5f, 0.5f, 0.5f}));
  EXPECT_EQ(KiCellNoise3({0.5f, -0.5f, 0.5f}), KiCellNoise3({0.5f, -0.999f, 0.5f}));
  EXPECT_EQ(KiCellNoise4({0.5f, 0.5f, 0.5f}, -1.0f), KiCellNoise4({0.5f, 0.5f, 0.5f}, -1.7f));
}

TEST(CellNoise, ValuesLieInTheUnitInterval) {
  // The fixed seed gives the same points on every run with a given library. The interval is half
  // open: 0 may occur, 1 may not.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-1000.0f, 1000.0f);
  for (int i = 0; i < 20000; ++i) {
    const KtPoint p = {coord(rng), coord(rng), coord(rng)};
    const KtVector v = KiVCellNoise4(p, coord(rng));
    for (float x : {KiCellNoise3(p), KiCellNoise4(p, p.x), v.x, v.y, v.z}) {
      ASSERT_GE(x, 0.0f);
      ASSERT_LT(x, 1.0f);
    }
  }
}

TEST(CellNoise, LowerDimensionsAreSlices) {
  // The step of 0.75 is exact in binary, so x takes ten values from -3.5 to 3.25 and lands exactly
  // on the integers -2 and 1 on the way.
  for (float x = -3.5f; x < 4.0f; x += 0.75f) {
    EXPECT_EQ(KiCellNoise2({x, 1.5f}), KiCellNoise3({x, 1.5f, 0.0f}));
    // The fourth coordinate 0.6 lies in cell 0, and it is that cell which the three-dimensional
    // call must match.
    const KtVector v3 = KiVCellNoise3({x, 1.5f, -2.5f}), v4 = KiVCellNoise4({x, 1.5f, -2.5f}, 0.6f);
    EXPECT_EQ(v3.x, v4.x);
    EXPECT_EQ(v3.y, v4.y);
    EXPECT_EQ(v3.z, v4.z);
  }
  const KtPoint2 v2 = KiVCellNoise2({0.5f, 0.5f});
  EXPECT_NE(v2.x, v2.y);
}

// Beyond 2^31 and for NaN the cell is -2^31, a defined value where a plain conversion would
// not be.
TEST(CellNoise, HugeAndNaNCoordinatesTakeTheLowestCell) {
  // -2^31 is exactly representable as a float and still converts to a 32-bit integer, so it can
  // stand as the reference for values that do not.
  const float at_min = KiCellNoise3({-2147483648.0f, 0.5f, 0.5f});
  for (float x : {1e30f, -1e30f, kNaN, std::numeric_limits<float>::infinity()})
    EXPECT_EQ(KiCellNoise3({x, 0.5f, 0.5f}), at_min) << x;
  EXPECT_EQ(KiCellNoise3({16777218.0f, 0.5f, 0.5f}), KiCellNoise3({16777218.5f, 0.5f, 0.5f}));
}

// Six slots are one more than the five that a search fills, so the tests can see what happens
// beyond the limit.
struct Cellular {
  float F[6];
  KtVector delta[6];
  uint32_t ID[6];
};

// Each slot starts with a marker, -1 or 0xABCD, so an entry the call left alone can be told from
// one it set to zero. n must not exceed 6, the size of the arrays.
Cellular Cellular3(KtPoint p, int n, int octaves, float lacunarity, float jitter) {
  Cellular c;
  std::fill_n(c.F, 6, -1.0f);
  std::fill_n(c.delta, 6, KtVector{-1.0f, -1.0f, -1.0f});
  std::fill_n(c.ID, 6, 0xABCDu);
  KiCellular(p, n, octaves, lacunarity, jitter, c.F, c.delta, c.ID);
  return c;
}

TEST(CellularNoise, KnownValuesAtTheOrigin) {
  const Cellular c = Cellular3({0, 0, 0}, 2, 1, 2.0f, 1.0f);
  EXPECT_NEAR(c.F[0], 1.44490f, 1e-5f);
  EXPECT_NEAR(c.F[1], 1.63033f, 1e-5f);
  // Identifiers are compared exactly, because they are integers; the distances above get a
  // tolerance for rounding.
  EXPECT_EQ(c.ID[0], 0xE1FE1AFEu);
  EXPECT_EQ(c.ID[1], 0xC3254A3Eu);
  EXPECT_EQ(c.F[2], -1.0f) << "entries beyond n are the caller's";
}

// The lattice scale of 0.39815 normalises the distances: with full jitter the nearest feature
// point is one unit away on average. The sampled range of 1000 units spans about 398 lattice cells
// along each axis, so no single cell weighs much.
TEST(CellularNoise, MeanNearestDistanceIsOne) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coord(-500.0f, 500.0f);
  double sum = 0;
  const int kCount = 20000;
  for (int i = 0; i < kCount; ++i)
    sum += Cellular3({coord(rng), coord(rng), coord(rng)}, 1, 1, 2.0f, 1.0f).F[0];
  EXPECT_NEAR(sum / kCount, 1.0, 0.03);
}

// Each k-th nearest distance moves no faster than the point: a neighbour cube that the
// bounds skip wrongly would make it jump.
TEST(CellularNoise, DistancesAreContinuousAlongAPath) {
  const float kStep = 0.01f;
  const auto at = [&](int i) {
    // The position is computed from i rather than accumulated, so rounding does not build up over
    // the 6000 points from -20 to about 40.
    const float s = -20.0f + kStep * float(i);
    return Cellular3({s, 0.3f + 0.37f * s, -0.7f - 0.21f * s}, 3, 1, 2.0f, 1.0f);
  };
  // By the triangle inequality no distance can change by more than the point moves, and the same
  // holds for the k-th smallest of them. A step is 0.01 * sqrt(1.181), about 0.01087; the small
  // slack in the check covers float rounding.
  const float moved = kStep * std::sqrt(1.0f + 0.37f * 0.37f + 0.21f * 0.21f);
  Cellular last = at(0);
  for (int i = 1; i < 6000; ++i) {
    const Cellular c = at(i);
    for (int k = 0; k < 3; ++k)
      ASSERT_LE(std::fabs(c.F[k] - last.F[k]), moved * 1.001f + 1e-5f) << i << " " << k;
    last = c;
  }
}

// With a single octave, delta is the vector to the feature point and F its length. Sums over
// several octaves need not keep that relation, so only one octave is asked for.
TEST(CellularNoise, OneOctaveIsOrderedAndVectorsMatchDistances) {
  for (float x : {0.0f, 3.7f, -11.2f, 250.5f}) {
    const Cellular c = Cellular3({x, 0.5f * x, -x}, 5, 1, 2.0f, 0.8f);
    for (int k = 0; k < 5; ++k) {
      if (k > 0) {
        EXPECT_LE(c.F[k - 1], c.F[k]);
      }
      EXPECT_NEAR(Length(c.delta[k]), c.F[k], 1e-5f * c.F[k]);
    }
  }
}

// With jitter 0 the feature points sit on the corners of the lattice scaled by 0.39815.
TEST(CellularNoise, NoJitterPutsPointsOnCorners) {
  for (float x : {0.3f, 5.1f, -7.9f}) {
    const KtPoint p = {x, 2.0f * x, 1.3f};
    const Cellular c = Cellular3(p, 1, 1, 2.0f, 0.0f);
    // delta leads from the point to the feature point, so adding it gives the feature point's
    // position. Times 0.39815, each coordinate must then be a whole number.
    const float corner[3] = {p.x + c.delta[0].x, p.y + c.delta[0].y, p.z + c.delta[0].z};
    for (float q : corner) EXPECT_NEAR(q * 0.39815f, std::round(q * 0.39815f), 1e-4f) << x;
  }
}

// Octave k is at the point times lacunarity^k with weight lacunarity^-k; a scale of 0 adds
// its octave unweighted; identifiers come from the first octave.
TEST(CellularNoise, OctavesSumWithInverseWeights) {
  const KtPoint p = {1.2f, -3.4f, 5.6f};
  // The second call is at twice p, where the second octave of a sum with lacunarity 2 is looked
  // up; its distances enter with weight 1/2.
  const Cellular one = Cellular3(p, 2, 1, 2.0f, 1.0f),
                 two = Cellular3({2.4f, -6.8f, 11.2f}, 2, 1, 2.0f, 1.0f);
  const Cellular both = Cellular3(p, 2, 2, 2.0f, 1.0f);
  // Lacunarity 0 moves the second octave to the origin, and its weight there is 1 instead of the
  // inverse of 0. That is why flat is compared with the plain sum of one and origin.
  const Cellular origin = Cellular3({0, 0, 0}, 2, 1, 2.0f, 1.0f), flat = Cellular3(p, 2, 2, 0.0f, 1.0f);
  for (int k = 0; k < 2; ++k) {
    EXPECT_FLOAT_EQ(both.F[k], one.F[k] + two.F[k] * 0.5f);
    EXPECT_FLOAT_EQ(both.delta[k].y, one.delta[k].y + two.delta[k].y * 0.5f);
    EXPECT_EQ(both.ID[k], one.ID[k]);
    EXPECT_FLOAT_EQ(flat.F[k], one.F[k] + origin.F[k]);
  }
}

// Bits 1, 2 and 4 of the mask ask for distances, vectors and identifiers: mask 5 passes a null
// delta, mask 0 passes three nulls. Equality is exact, since dropping one output must not alter
// the others.
TEST(CellularNoise, EveryCombinationOfOutputs) {
  const KtPoint p = {0, 0, 0};
  const Cellular all = Cellular3(p, 2, 3, 1.92f, 1.0f);
  for (int mask = 0; mask < 8; ++mask) {
    float F[2] = {-1, -1};
    KtVector delta[2] = {};
    uint32_t ID[2] = {};
    KiCellular(p, 2, 3, 1.92f, 1.0f, mask & 1 ? F : nullptr, mask & 2 ? delta : nullptr,
               mask & 4 ? ID : nullptr);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(F[k], mask & 1 ? all.F[k] : -1.0f) << mask;
      EXPECT_EQ(delta[k].x, mask & 2 ? all.delta[k].x : 0.0f) << mask;
      EXPECT_EQ(ID[k], mask & 4 ? all.ID[k] : 0u) << mask;
    }
  }
}

// A count of zero or less writes nothing at all. Zero octaves still clear the distances and
// vectors of the n slots asked for, and the slot after them keeps its marker.
TEST(CellularNoise, CountsOutsideOneToFive) {
  const KtPoint p = {0.7f, 0.1f, -0.4f};
  for (int n : {0, -3}) {
    const Cellular c = Cellular3(p, n, 1, 2.0f, 1.0f);
    EXPECT_EQ(c.F[0], -1.0f) << n;
    EXPECT_EQ(c.delta[0].x, -1.0f) << n;
    EXPECT_EQ(c.ID[0], 0xABCDu) << n;
  }
  const Cellular none = Cellular3(p, 2, 0, 2.0f, 1.0f);
  EXPECT_EQ(none.F[0], 0.0f);
  EXPECT_EQ(none.F[1], 0.0f);
  EXPECT_EQ(none.delta[1].z, 0.0f);
  EXPECT_EQ(none.ID[0], 0xABCDu) << "no octave leaves the identifiers alone";
  EXPECT_EQ(none.F[2], -1.0f);
  // Six asked for: five searched, the sixth zeroed.
  const Cellular five = Cellular3(p, 5, 1, 2.0f, 1.0f), six = Cellular3(p, 6, 1, 2.0f, 1.0f);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(six.F[k], five.F[k]);
    EXPECT_EQ(six.ID[k], five.ID[k]);
  }
  EXPECT_EQ(six.F[5], 0.0f);
  EXPECT_EQ(six.delta[5].x, 0.0f);
  // The surplus slot's identifier is cleared too, unlike with zero octaves, where identifiers keep
  // what the caller put there.
  EXPECT_EQ(six.ID[5], 0u);
}

// A NaN point finds no feature point: its slots keep their start values, zero vectors and
// identifiers, and the far distance.
TEST(CellularNoise, NaNPointFillsNoSlot) {
  const Cellular c = Cellular3({kNaN, 0.0f, 0.0f}, 2, 1, 2.0f, 1.0f);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(c.ID[k], 0u);
    EXPECT_EQ(c.delta[k].x, 0.0f);
    EXPECT_EQ(c.delta[k].z, 0.0f);
    // The search starts from a squared distance of 999999.875 in lattice units. Its root, about
    // 1000, times 2.511616 (which is 1 / 0.39815) gives about 2511.6 in the caller's units.
    EXPECT_NEAR(c.F[k], std::sqrt(999999.875f) * 2.511616f, 0.01f);
  }
}

}  // namespace
}  // namespace kivrel
