// The keys a shape's record stores from its matrices, and the bounds they sweep.
#include "shapes/transform_keys.h"

#include <cstring>

#include "math/bbox.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

using TransformKeys = LoggedTest;

// The local box spans -1 to 1 on each axis, so expected bounds follow from a translation by hand.
// The destructor releases the keys even when a failed ASSERT leaves the test early.
struct Record {
  KtShapeData data{};
  Record() { data.local_bounds = data.parent_bounds = {{-1, -1, -1}, {1, 1, 1}}; }
  ~Record() { ShapeKeysRelease(&data); }
};

void Translation(KtMatrix m, float x) {
  const KtVector t = {x, 0, 0};
  KiM4Translation(m, &t);
}

TEST_F(TransformKeys, EqualKeysAreOneAndIdentityIsNone) {
  KtMatrix keys[2];
  Translation(keys[0], 3);
  Translation(keys[1], 3);
  Record r;
  ShapeTransformSetupKeys(&r.data, keys, 2, false, nullptr);
  ASSERT_EQ(r.data.nkeys, 1);
  // Keys are stored flat, 16 floats to a matrix, so the x translation m[3][0] is at 3 * 4 + 0 =
  // 12.
  EXPECT_FLOAT_EQ(r.data.matrix_keys[12], 3);        // the matrix
  EXPECT_FLOAT_EQ(r.data.matrix_keys[16 + 12], -3);  // then its inverse
  // The local minimum -1 moved by 3 gives 2.
  EXPECT_FLOAT_EQ(r.data.parent_bounds.min.x, 2);

  // Equal keys that are also the identity store nothing, so nkeys must be checked before
  // matrix_keys is read.
  KiM4Identity(keys[0]);
  KiM4Identity(keys[1]);
  Record id;
  ShapeTransformSetupKeys(&id.data, keys, 2, false, nullptr);
  EXPECT_EQ(id.data.nkeys, 0);
  EXPECT_EQ(id.data.matrix_keys, nullptr);
}

TEST_F(TransformKeys, ZeroRowGetsATinyScaleAndAWarning) {
  KtMatrix m;
  KiM4Identity(m);
  // A zero first row makes the matrix singular; the tiny value stored on its diagonal keeps it
  // invertible.
  m[0][0] = 0;
  Record r;
  ShapeTransformSetupKeys(&r.data, &m, 1, false, nullptr);
  ASSERT_EQ(r.data.nkeys, 1);
  EXPECT_FLOAT_EQ(r.data.matrix_keys[0], 1e-10f);
  EXPECT_EQ(Warnings(": shape has degenerate (non-invertible) matrix transform"), 1);
}

TEST_F(TransformKeys, ComposingMismatchedKeysUsesTheFirstSent) {
  KtMatrix three[3], two[2];
  for (int k = 0; k < 3; ++k) Translation(three[k], float(k));
  Translation(two[0], 10);
  Translation(two[1], 20);
  Record r;
  ShapeTransformSetupKeys(&r.data, three, 3, false, nullptr);
  // Passing true composes the sent keys with the three already stored instead of replacing them.
  ShapeTransformSetupKeys(&r.data, two, 2, true, nullptr);
  EXPECT_EQ(
      Errors("mismatching number of motion-keyed transformation matrices!  object has 3 but is sent 2 keys"),
      1);
  ASSERT_EQ(r.data.nkeys, 3);
  for (uint32_t k = 0; k < 3; ++k) {
    KtMatrix m;
    ShapeKeyMatrix(&r.data, k, m);
    // Stored x of 0, 1 and 2 each gain 10 from the first sent key, giving 10, 11 and 12; the 20 of
    // the second is unused.
    EXPECT_NEAR(m[3][0], float(k) + 10, 1e-5) << k;
  }
}

}  // namespace
}  // namespace kivrel::testing
