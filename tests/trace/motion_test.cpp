// Members in motion: the transform at the ray's time from matrix keys, in either stored form,
// and a singular transform that refuses the member.
#include <gtest/gtest.h>

#include "math/transform.h"
#include "trace_scene.h"

namespace kivrel::testing {
namespace {

class MotionTest : public TraceScene {
 protected:
  // Two keys: the plane at z = 0, then at z = 4; stored as matrices or decomposed.
  void TwoKeys(KtNode* plane, bool decomposed, float scale = 1) {
    KtShapeData* data = Record(plane);
    const KtMatrix keys[2] = {{{scale, 0, 0, 0}, {0, scale, 0, 0}, {0, 0, scale, 0}, {0, 0, 0, 1}},
                              {{scale, 0, 0, 0}, {0, scale, 0, 0}, {0, 0, scale, 0}, {0, 0, 4, 1}}};
    delete[] data->matrix_keys;
    data->matrix_keys = new float[32];
    for (int k = 0; k < 2; ++k) {
      if (decomposed)
        DecomposeMatrix(reinterpret_cast<DecomposedTransform*>(data->matrix_keys + 16 * k), &keys[k]);
      else
        std::memcpy(data->matrix_keys + 16 * k, keys[k], sizeof(KtMatrix));
    }
    data->nkeys = 2;
    data->decomposed = decomposed;
  }
  // The nearest hit of a ray down from z = 10 at the time, or -1.
  float HitAt(float time) {
    KtRay ray = Ray({0, 0, 10}, {0, 0, -1});
    ray.time = time;
    HitList* list = HitListCreate(SamplePool(), 1, 1e30f, true);
    return TraceHitList(&ray, list) ? list->entries()[0].t : -1;
  }
};

TEST_F(MotionTest, AMemberStandsWhereItsKeysPutItAtTheRaysTime) {
  for (bool decomposed : {false, true}) {
    TwoKeys(Plane(0, {1, 1, 1}), decomposed);
    EXPECT_FLOAT_EQ(HitAt(0), 10) << decomposed;
    EXPECT_FLOAT_EQ(HitAt(0.25f), 9) << decomposed;
    // The last key is never reached: times at the end read just short of it.
    EXPECT_NEAR(HitAt(1), 10 - 4 * 0.99999899f, 1e-5) << decomposed;
    EXPECT_GT(HitAt(1), 6) << decomposed;
    EXPECT_FLOAT_EQ(HitAt(2), HitAt(1)) << decomposed;
    members_.clear();
  }
}

TEST_F(MotionTest, ASingularTransformRefusesTheMember) {
  for (bool decomposed : {false, true}) {
    TwoKeys(Plane(0, {1, 1, 1}), decomposed, 0);
    EXPECT_EQ(HitAt(0.5f), -1) << decomposed;
    members_.clear();
  }
}

TEST_F(MotionTest, TransformTimeSamplesPlaceTheKeys) {
  KtNode* plane = Plane(0, {1, 1, 1});
  TwoKeys(plane, false);
  KiNodeSetArray(plane, "transform_time_samples", KiArray(2, 1, KI_TYPE_FLOAT, 0.5f, 1.0f));
  EXPECT_FLOAT_EQ(HitAt(0.25f), 10);
  EXPECT_FLOAT_EQ(HitAt(0.75f), 8);
}

}  // namespace
}  // namespace kivrel::testing
