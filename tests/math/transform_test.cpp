// Decomposed transforms, their repair and interpolation, and the box helpers beside them.
#include "math/transform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ki/math.h"
#include "math/bbox.h"
#include "math/matrix.h"

namespace kivrel {
namespace {

// Splits matrices into rotation, stretch and translation, and checks that the parts rebuild the
// matrix, interpolate between keys and can be repaired when unusable. Compose builds the inputs,
// DecomposeMatrix splits them, and the interpolation returns a matrix with its inverse. A singular
// key has to pass through SanitizeDecomposed between the split and the interpolation. The later
// tests cover ray and transform operations on boxes, including the empty box.
void ExpectNear(const KtMatrix a, const KtMatrix b, float tolerance) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a[i][j], b[i][j], tolerance) << "[" << i << "][" << j << "]";
}

// Scale, then rotate about Z, X and Y, then translate.
void Compose(KtMatrix out, KtVector scale, float z_degrees, float x_degrees, float y_degrees,
             KtVector offset) {
  // Points multiply from the left, so each further factor on the right acts later. The running
  // product is both input and output of KiM4Mult, which supports that.
  KtMatrix s, r;
  KiM4Scaling(out, &scale);
  KiM4RotationZ(r, z_degrees);
  KiM4Mult(out, out, r);
  KiM4RotationX(r, x_degrees);
  KiM4Mult(out, out, r);
  KiM4RotationY(r, y_degrees);
  KiM4Mult(out, out, r);
  KiM4Translation(s, &offset);
  KiM4Mult(out, out, s);
}

float StretchDeterminant(const DecomposedTransform& d) {
  const float* s = d.stretch;
  // Expansion along the first row of the nine row-major floats. Its sign tells whether the stretch
  // carries a reflection.
  return s[0] * (s[4] * s[8] - s[5] * s[7]) - s[1] * (s[3] * s[8] - s[5] * s[6]) +
         s[2] * (s[3] * s[7] - s[4] * s[6]);
}

TEST(Decompose, IdentitySplitsIntoUnitParts) {
  DecomposedTransform d;
  DecomposeMatrix(&d, &KI_M4_IDENTITY);
  // Laid out as the record is: four rotation floats with the scalar part last, nine stretch
  // floats, then three for the translation.
  const float expected[16] = {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d.rotation[k], expected[k]);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(d.stretch[k], expected[4 + k]);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(d.translation[k], 0.0f);
}

TEST(Decompose, RoundTripsThroughRotationStretchAndTranslation) {
  const struct {
    const char* name;
    KtVector scale;
    float z, x, y;
    KtVector offset;
  } kCases[] = {
      {"rotation", {1, 1, 1}, 90, 0, 0, {0, 0, 0}},
      {"general", {2, 3, 0.5f}, 30, -50, 110, {5, -6, 7}},
      {"reflection", {-1, 2, 1}, 45, 10, 0, {1, 2, 3}},
      {"mirror in two axes", {-2, -1, 1}, -20, 70, 35, {0, 0, -9}},
      {"near a half turn", {1, 1, 4}, 179, 0, 0, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KtMatrix m, back;
    Compose(m, c.scale, c.z, c.x, c.y, c.offset);
    DecomposedTransform d;
    DecomposeMatrix(&d, &m);
    const float* q = d.rotation;
    // Interpolation relies on unit quaternions, so the length is checked apart from the round
    // trip.
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-6f);
    // The stretch must be symmetric to the bit, with mirrored entries equal and not merely close.
    EXPECT_EQ(d.stretch[1], d.stretch[3]);
    EXPECT_EQ(d.stretch[5], d.stretch[7]);
    // A reflection stays in the stretch; the rotation is always proper.
    float scale_sign = c.scale.x * c.scale.y * c.scale.z;
    // One negative scale gives a negative determinant, but two cancel: scales -2, -1, 1 multiply
    // to 2, so that stretch must not be negative.
    EXPECT_EQ(StretchDeterminant(d) < 0, scale_sign < 0);
    QuatTranslationToMatrix(&d, &back);
    ExpectNear(back, m, 1e-5f);
  }
}

TEST(Interpolate, EndsReproduceTheKeysAndTheMiddleIsTheHalfRotation) {
  KtMatrix quarter, eighth;
  KiM4RotationZ(quarter, 90);
  KiM4RotationZ(eighth, 45);
  DecomposedTransform a, b;
  DecomposeMatrix(&a, &KI_M4_IDENTITY);
  DecomposeMatrix(&b, &quarter);
  KtMatrix m, inverse, product;
  const struct {
    float t;
    // A matrix decays to a pointer to its rows, so the table can refer to the constant and to the
    // local matrices without copying them.
    const float (*expected)[4];
  } kCases[] = {{0.0f, KI_M4_IDENTITY}, {0.5f, eighth}, {1.0f, quarter}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(InterpolateDecomposed(&a, &b, &m, &inverse, c.t));
    ExpectNear(m, c.expected, 1e-6f);
    KiM4Mult(product, m, inverse);
    ExpectNear(product, KI_M4_IDENTITY, 1e-6f);
    KtMatrix only;
    InterpolateDecomposedMatrix(&a, &b, &only, c.t);
    // Zero tolerance: leaving out the inverse must not alter the interpolated matrix.
    ExpectNear(only, m, 0.0f);
  }
}

TEST(Interpolate, InverseFollowsATranslatedStretchedKey) {
  KtMatrix key, m, inverse, product;
  Compose(key, {2, 0.5f, 3}, 20, 40, 60, {300, -200, 100});
  DecomposedTransform a, b;
  DecomposeMatrix(&a, &KI_M4_IDENTITY);
  DecomposeMatrix(&b, &key);
  // The order matters: t = 1 comes last, so m still holds the end key for the comparison after the
  // loop.
  for (float t : {0.25f, 0.7f, 1.0f}) {
    ASSERT_TRUE(InterpolateDecomposed(&a, &b, &m, &inverse, t));
    KiM4Mult(product, inverse, m);
    ExpectNear(product, KI_M4_IDENTITY, 1e-4f);  // a few units in the last place of 300
  }
  ExpectNear(m, key, 1e-4f);
}

TEST(Interpolate, FlatStretchIsReported) {
  // The last diagonal stretch entry is zero, which flattens z and leaves no inverse.
  const DecomposedTransform flat = {{0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 0}, {1, 2, 3}};
  KtMatrix m, inverse;
  EXPECT_FALSE(InterpolateDecomposed(&flat, &flat, &m, &inverse, 0.5f));
  // The matrix is filled in even though the call reports failure: the flattened axis is 0 and the
  // translation stands in the last row.
  EXPECT_EQ(m[2][2], 0.0f);
  EXPECT_EQ(m[3][2], 3.0f);
}

// A singular key decomposes into NaNs, and the repair makes it usable again.
TEST(Interpolate, SingularKeyIsRepairedBeforeUse) {
  KtMatrix flat;
  KtVector scale = {1, 1, 0};
  KiM4Scaling(flat, &scale);
  DecomposedTransform d;
  DecomposeMatrix(&d, &flat);
  // False means that a repair was needed, not that the record is still unusable; the interpolation
  // below depends on the repaired values.
  EXPECT_FALSE(SanitizeDecomposed(&d));
  KtMatrix m, inverse;
  EXPECT_TRUE(InterpolateDecomposed(&d, &d, &m, &inverse, 0.0f));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(m[i][j]) && std::isfinite(inverse[i][j]));
}

TEST(Sanitize, RepairsWhatCannotBeInterpolated) {
  DecomposedTransform identity;
  DecomposeMatrix(&identity, &KI_M4_IDENTITY);
  // The sound record has the quaternion (0, 0, 0, w), so w = sqrt(1.0009) makes the squared length
  // 1.0009. That is close enough to 1 to be left as it is, while 1.0011 is reset to 1.
  const float kept = std::sqrt(1.0009f);
  const struct {
    const char* name;
    int index;  // into the 16 floats of the record
    float value;
    bool sound;
    float w, x, s00;  // the repaired record
  } kCases[] = {
      {"nothing wrong", 0, 0.0f, true, 1, 0, 1},
      {"squared length off by 0.0009", 3, kept, true, kept, 0, 1},
      {"squared length off by 0.0011", 3, std::sqrt(1.0011f), false, 1, 0, 1},
      {"NaN quaternion", 0, NAN, false, 1, 0, 1},
      {"infinite translation", 14, INFINITY, false, 1, 0, 1},
      {"NaN translation", 15, NAN, false, 1, 0, 1},
      {"flat stretch", 12, 0.0f, false, 1, 0, 1e-10f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DecomposedTransform d = identity;
    // Maps the flat index onto the separate arrays: 3 is the quaternion's scalar part, 12 the last
    // stretch entry, and 14 and 15 the second and third translation components.
    float* field = c.index < 4    ? &d.rotation[c.index]
                   : c.index < 13 ? &d.stretch[c.index - 4]
                                  : &d.translation[c.index - 13];
    *field = c.value;
    EXPECT_EQ(SanitizeDecomposed(&d), c.sound);
    for (float t : d.translation) EXPECT_TRUE(std::isfinite(t));
    EXPECT_EQ(d.rotation[3], c.w);
    EXPECT_EQ(d.rotation[0], c.x);
    // A flat stretch is replaced beyond its zero entry: only stretch[8] was cleared, yet
    // stretch[0] goes from 1 to 1e-10.
    EXPECT_EQ(d.stretch[0], c.s00);
  }
}

TEST(Sanitize, InvertsSymmetricStretches) {
  const float s[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  float inverse[9];
  InvertSymmetric3x3(s, inverse);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Row i of the stretch times column j of the inverse, which must give the identity.
      float dot = s[3 * i] * inverse[j] + s[3 * i + 1] * inverse[3 + j] + s[3 * i + 2] * inverse[6 + j];
      EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-6f);
    }
}

TEST(BBoxRay, SlabTestGivesTheBoxEntryAndExit) {
  const KtBBox unit = {{-1, -1, -1}, {1, 1, 1}};
  // Most components of the directions are zero. Slabs parallel to the ray must accept an origin
  // between them, as at x = 0, and reject one outside, as at x = 2.
  const struct {
    const char* name;
    KtPoint origin;
    KtVector dir;
    float t0, t1;
    bool hit;
    float entry, exit;
  } kCases[] = {
      {"along +z", {0, 0, -10}, {0, 0, 1}, 0, 100, true, 9, 11},
      {"interval ends before the box", {0, 0, -10}, {0, 0, 1}, 0, 5, false, 0, 0},
      {"interval starts after the box", {0, 0, -10}, {0, 0, 1}, 12, 100, false, 0, 0},
      {"from inside", {0, 0, 0.5f}, {0, 0, 1}, 0, 100, true, -1.5f, 0.5f},
      {"along -x", {5, 0.5f, 0}, {-1, 0, 0}, 0, 100, true, 4, 6},
      {"passing beside", {2, 0, -10}, {0, 0, 1}, 0, 100, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Copies, because the call takes the search interval through these pointers and returns the
    // box's entry and exit in them.
    float t0 = c.t0, t1 = c.t1;
    EXPECT_EQ(BBoxRayIntersect(&c.origin, &c.dir, &unit, &t0, &t1), c.hit);
    EXPECT_EQ(BBoxRayOverlap(&c.origin, &c.dir, &unit, c.t0, c.t1), c.hit);
    if (!c.hit) continue;
    // The results are not clipped to the search interval: from z = 0.5 inside the box the entry is
    // -1.5, although the search began at 0.
    EXPECT_EQ(t0, c.entry);
    EXPECT_EQ(t1, c.exit);
  }
}

TEST(BBoxTransform, BoundsTheTransformedCorners) {
  const KtBBox cube = {{-1, -1, -1}, {1, 1, 1}};
  KtMatrix m;
  KiM4RotationZ(m, 45);
  // Moves the box by 10 along z, so its z range becomes 9 to 11.
  m[3][2] = 10;
  KtBBox out;
  BBoxTransform(&m, &cube, &out);
  const float root2 = std::sqrt(2.0f);
  // The corner (1, 1) turns onto the y axis at distance sqrt(2), so the axis-aligned bounds grow
  // although the cube keeps its size.
  EXPECT_NEAR(out.min.x, -root2, 1e-6f);
  EXPECT_NEAR(out.max.y, root2, 1e-6f);
  EXPECT_NEAR(out.min.z, 9, 1e-6f);
  EXPECT_NEAR(out.max.z, 11, 1e-6f);

  // A null matrix stands for the identity. The maximum x falling from sqrt(2) to 1 shows that the
  // output was rewritten.
  BBoxTransform(nullptr, &cube, &out);
  EXPECT_EQ(out.max.x, 1.0f);
}

// Transforming the empty box multiplied its infinities by zero entries into NaN bounds.
TEST(BBoxTransform, EmptyBoxStaysEmpty) {
  KtMatrix m;
  KiM4RotationZ(m, 90);
  KtBBox out;
  BBoxTransform(&m, &kEmptyBBox, &out);
  EXPECT_TRUE(IsEmpty(out));
  EXPECT_FALSE(std::isnan(out.min.x) || std::isnan(out.max.z));
  // An empty box must be neutral in a union, which NaN bounds could break.
  EXPECT_EQ(KiBBoxUnion(out, KI_BBOX_UNIT).max.x, 1.0f);
}

TEST(BBox, InlineFunctions) {
  const KtBBox b = {{-1, -2, -3}, {1, 2, 3}};
  // The sides are 2, 4 and 6: the area is 2 * (8 + 12 + 24) = 88 and the volume 48.
  EXPECT_EQ(KiBBoxArea(b), 88.0f);
  EXPECT_EQ(KiBBoxVolume(b), 48.0f);
  // A corner counts as inside, so the bounds are inclusive.
  EXPECT_TRUE(KiBBoxInside(b, KtPoint{1, 2, 3}));
  EXPECT_FALSE(KiBBoxInside(b, KtPoint{1, 2, 3.01f}));
  KtBBox lerped = KiBBoxLerp(1.0f, KI_BBOX_ZERO, b);
  EXPECT_EQ(lerped.min.z, -3.0f);
  KtBBox tri = KiBBoxTriangle(KtPoint{0, 5, 1}, KtPoint{2, -1, 1}, KtPoint{1, 0, -4});
  EXPECT_EQ(tri.min.y, -1.0f);
  EXPECT_EQ(tri.max.x, 2.0f);
  EXPECT_EQ(tri.min.z, -4.0f);
  EXPECT_EQ(KiV3Length(KtVector{3, 4, 12}), 13.0f);
}

}  // namespace
}  // namespace kivrel
