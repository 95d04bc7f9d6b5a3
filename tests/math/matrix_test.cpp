// The exported matrix functions and the checked inverse.
#include "math/matrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "ki/math.h"

namespace kivrel {
namespace {

// Exercises the matrix functions through identities they must satisfy: a matrix times its inverse,
// a product's determinant, a transpose taken twice, interpolation at its corners. Points multiply
// from the left as rows, so a translation sits in the last row. ExpectNear compares entry by entry
// where rounding is expected, while memcmp is used where two routes must agree to the bit. Random
// inputs come from fixed seeds, so a failure repeats.
void ExpectNear(const KtMatrix a, const KtMatrix b, float tolerance) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a[i][j], b[i][j], tolerance) << "[" << i << "][" << j << "]";
}

// Diagonally dominant, so well conditioned: entries in [-1, 1] plus 3 on the diagonal.
void RandomMatrix(std::mt19937& rng, KtMatrix m) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = u(rng) + (i == j ? 3.0f : 0.0f);
}

TEST(Matrix, RotationsByNinetyDegreesTurnTheAxes) {
  const struct {
    void (*rotation)(KtMatrix, float);
    KtPoint from, to;
  } kCases[] = {
      {KiM4RotationZ, {1, 0, 0}, {0, 1, 0}},
      {KiM4RotationX, {0, 1, 0}, {0, 0, 1}},
      {KiM4RotationY, {1, 0, 0}, {0, 0, 1}},  // the opposite sense from X and Z
  };
  for (const auto& c : kCases) {
    KtMatrix m;
    c.rotation(m, 90.0f);
    KtPoint p;
    // Turning by 90 degrees sends one axis onto another, which exposes a wrong sign or a swapped
    // row and column at once.
    KiM4PointByMatrixMult(&p, m, &c.from);
    EXPECT_NEAR(p.x, c.to.x, 1e-6f);
    EXPECT_NEAR(p.y, c.to.y, 1e-6f);
    EXPECT_NEAR(p.z, c.to.z, 1e-6f);
    // Directions turn the same way; the transposed product turns them back.
    KtVector back;
    // For a pure rotation the transpose is the inverse, so multiplying by it must restore the
    // starting axis.
    KiM4VectorByMatrixTMult(&back, m, &p);
    EXPECT_NEAR(back.x, c.from.x, 1e-6f);
    EXPECT_NEAR(back.y, c.from.y, 1e-6f);
    EXPECT_NEAR(back.z, c.from.z, 1e-6f);
  }
}

TEST(Matrix, RandomMatricesInvertAndTheirDeterminantsMultiply) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    KtMatrix a, b, ab, a_inv, product;
    RandomMatrix(rng, a);
    RandomMatrix(rng, b);
    KiM4Invert(a, a_inv);
    KiM4Mult(product, a, a_inv);
    ExpectNear(product, KI_M4_IDENTITY, 1e-4f);
    KtMatrix checked;
    ASSERT_TRUE(M4Invert(a, checked));
    // KiM4Invert and M4Invert must agree to the bit; the checked form differs by also reporting
    // whether it succeeded.
    EXPECT_EQ(std::memcmp(checked, a_inv, sizeof(KtMatrix)), 0);
    KiM4Mult(ab, a, b);
    float expected = KiM4Determinant(a) * KiM4Determinant(b);
    // The tolerance is relative because the determinants are large: with diagonals near 3 each is
    // around 81, and their product is in the thousands.
    EXPECT_NEAR(KiM4Determinant(ab), expected, 1e-4f * std::fabs(expected));
  }
}

TEST(Matrix, SingularBelowAnAbsoluteDeterminantOf1e8) {
  const struct {
    float scale;
    bool singular;
  } kCases[] = {{0.001f, true}, {0.01f, false}, {1.0f, false}, {0.0f, true}};
  for (const auto& c : kCases) {
    KtMatrix m;
    KtVector s = {c.scale, c.scale, c.scale};
    // A uniform scale s has determinant s cubed. 0.001 gives 1e-9 and counts as singular, while
    // 0.01 gives 1e-6 and does not, so a matrix can be rejected merely for being small.
    KiM4Scaling(m, &s);
    EXPECT_EQ(KiM4IsSingular(m), c.singular) << c.scale;
  }
}

TEST(Matrix, InversesOfTranslationsAndRotations) {
  KtMatrix t, t_inv, expected;
  KtVector offset = {3, -4, 5}, negated = {-3, 4, -5};
  KiM4Translation(t, &offset);
  KiM4Invert(t, t_inv);
  KiM4Translation(expected, &negated);
  ExpectNear(t_inv, expected, 1e-6f);

  KtMatrix r, r_inv, r_t;
  KiM4RotationX(r, 33.0f);
  KiM4Invert(r, r_inv);
  KiM4Transpose(r, r_t);
  // The inverse of a rotation is its transpose, which gives an expected value without a second
  // inversion.
  ExpectNear(r_inv, r_t, 1e-6f);
}

TEST(Matrix, ProductsAndTransposesMayWorkInPlace) {
  std::mt19937 rng(3);
  KtMatrix a, b, separate, in_place;
  RandomMatrix(rng, a);
  RandomMatrix(rng, b);
  KiM4Mult(separate, a, b);
  std::memcpy(in_place, a, sizeof(KtMatrix));
  // The output is also the left operand, so writing an entry before its row has been fully read
  // would corrupt the rest of that row.
  KiM4Mult(in_place, in_place, b);
  EXPECT_EQ(std::memcmp(separate, in_place, sizeof(KtMatrix)), 0);

  KtMatrix twice;
  std::memcpy(twice, a, sizeof(KtMatrix));
  KiM4Transpose(twice, twice);
  // Two transposes restore the matrix even if each did nothing, so this entry proves that the
  // first one took effect.
  EXPECT_EQ(twice[0][1], a[1][0]);
  KiM4Transpose(twice, twice);
  EXPECT_EQ(std::memcmp(twice, a, sizeof(KtMatrix)), 0);
}

TEST(Matrix, IdentityIsExact) {
  KtMatrix m;
  KiM4Identity(m);
  EXPECT_TRUE(KiM4IsIdentity(m));
  // Far below the tolerances used elsewhere, yet enough to fail: the identity test allows no
  // slack.
  m[2][1] += 1e-7f;
  EXPECT_FALSE(KiM4IsIdentity(m));
  KiM4Identity(m);
  // NaN must count as a difference. A check asking whether the deviation exceeds some tolerance
  // would let it through, since comparisons with NaN are false.
  m[3][3] = NAN;
  EXPECT_FALSE(KiM4IsIdentity(m));

  KtMatrix frame;
  const KtVector y = {0, 1, 0};
  KiM4Frame(frame, &KI_P3_ZERO, &KI_V3_X, &y, &KI_V3_Z);
  EXPECT_TRUE(KiM4IsIdentity(frame));
}

TEST(Matrix, FrameHoldsItsAxesAsColumnsAndARotatedOrigin) {
  const KtVector u = {0, 1, 0}, v = {-1, 0, 0}, w = {0, 0, 1};
  const KtPoint origin = {2, 3, 4};
  KtMatrix m;
  KiM4Frame(m, &origin, &u, &v, &w);
  KtPoint image;
  KiM4PointByMatrixMult(&image, m, &KI_P3_ZERO);
  // The zero point picks out the last row, which holds the origin measured along the axes. Here
  // that is (3, -2, 4), not the origin (2, 3, 4) itself.
  EXPECT_EQ(image.x, KiV3Dot(origin, u));
  EXPECT_EQ(image.y, KiV3Dot(origin, v));
  EXPECT_EQ(image.z, KiV3Dot(origin, w));
  EXPECT_EQ(m[1][0], u.y);
  EXPECT_EQ(m[0][1], v.x);
}

TEST(Matrix, LerpAndBerpHitTheirCorners) {
  KtMatrix a, b, c, out;
  KiM4RotationZ(a, 10);
  KiM4RotationX(b, 20);
  KiM4RotationY(c, 30);
  KiM4Lerp(out, a, b, 1.0f);
  // Bit equality at the end is stricter than it looks: a + t * (b - a) can miss b at t = 1 because
  // b - a is rounded.
  EXPECT_EQ(std::memcmp(out, b, sizeof(KtMatrix)), 0);
  // Weights 0, 1 select the third matrix and 0, 0 the first.
  KiM4Berp(a, b, c, out, 0.0f, 1.0f);
  EXPECT_EQ(std::memcmp(out, c, sizeof(KtMatrix)), 0);
  KiM4Berp(a, b, c, out, 0.0f, 0.0f);
  EXPECT_EQ(std::memcmp(out, a, sizeof(KtMatrix)), 0);
}

TEST(Matrix, HomogeneousProductKeepsW) {
  KtMatrix m;
  KtVector offset = {1, 2, 3};
  KiM4Translation(m, &offset);
  const float p[4] = {1, 1, 1, 2};
  float out[4];
  // The translation is scaled by w and nothing is divided by it: x is 1 + 2 * 1 = 3, z is 1 + 2 *
  // 3 = 7, and w stays 2.
  KiM4HPointByMatrixMult(out, m, p);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[2], 7.0f);
  EXPECT_EQ(out[3], 2.0f);
}

TEST(Matrix, MakeInvertibleRepairsByTheNudgeLoop) {
  KtMatrix zero = {}, inverse;
  zero[3][3] = 1;
  EXPECT_FALSE(M4Invert(zero, inverse));
  // The repair changes its first argument in place as well as writing the inverse, so the caller's
  // matrix is the one that was actually inverted.
  ASSERT_TRUE(M4MakeInvertible(zero, inverse));
  // One attempt turns the zero diagonal into 1e-10 and leaves [3][3] alone.
  EXPECT_EQ(zero[0][0], 1e-10f);
  EXPECT_EQ(zero[2][2], 1e-10f);
  EXPECT_EQ(zero[3][3], 1.0f);
  // The repaired determinant is about 1e-30, far below what KiM4IsSingular accepts, yet the repair
  // succeeds. The two do not share a threshold. The tolerance of 1e4 is one part in a million of
  // 1e10.
  EXPECT_NEAR(inverse[1][1], 1e10f, 1e4f);

  // A zero last row is never touched, so all five attempts fail; their nudges accumulate.
  KtMatrix hopeless = {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 0}};
  EXPECT_FALSE(M4MakeInvertible(hopeless, inverse));
  // 0x3F800005 is five float steps above 1: each attempt multiplies a nonzero diagonal entry by 1
  // + 2^-23, and failure does not undo it.
  EXPECT_EQ(std::bit_cast<uint32_t>(hopeless[0][0]), 0x3F800005u);
  // A zero entry gets 1e-10 once; from then on it is no longer below the threshold and grows.
  float nudged = 1e-10f;
  // Four factors rather than five, because the first attempt is spent on replacing the zero.
  for (int k = 0; k < 4; ++k) nudged *= std::bit_cast<float>(0x3F800001u);
  EXPECT_EQ(hopeless[1][1], nudged);
}

}  // namespace
}  // namespace kivrel
