// motion_vector on the hit of a moving sphere in a free-mode render: the screen motion raw in
// pixels and encoded around grey.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ki.h"

namespace kivrel::testing {
namespace {

class MotionVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
  }
  // A 90-degree camera over 100 pixels and a sphere whose near point, at depth 4.5, moves by
  // `move` over the shutter: 50 / 4.5 pixels a unit. The hit of the ray through its centre.
  void ProbeMovingSphere(KtVector move) {
    KtNode* camera = KiNode("persp_camera");
    KiNodeSetFlt(camera, "fov", 90);
    KtNode* options = KiUniverseGetOptions();
    KiNodeSetPtr(options, "camera", camera);
    KiNodeSetInt(options, "xres", 100);
    KiNodeSetInt(options, "yres", 100);
    KtNode* sphere = KiNode("sphere");
    KtArray* keys = KiArrayAllocate(1, 2, KI_TYPE_MATRIX);
    KtMatrix m;
    const KtVector start = {0, 0, -5}, end = {move.x, move.y, -5};
    KiM4Translation(m, &start);
    KiArraySetMtx(keys, 0, m);
    KiM4Translation(m, &end);
    KiArraySetMtx(keys, 1, m);
    KiNodeSetArray(sphere, "matrix", keys);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    hit_ = KiShaderGlobals();
    KtRay ray;
    const KtPoint origin = {0, 0, 0};
    const KtVector dir = {0, 0, -1};
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    ASSERT_TRUE(KiTraceProbe(&ray, hit_));
  }
  KtRGB Shade(bool raw, float max_displace) {
    KtNode* node = KiNode("motion_vector");
    KiNodeSetBool(node, "raw", raw);
    KiNodeSetFlt(node, "max_displace", max_displace);
    KiShaderEvaluate(node, hit_);
    return hit_->out.RGB;
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

TEST_F(MotionVectorTest, AMotionOfThreeByFourPixels) {
  ProbeMovingSphere({0.27f, 0.36f, 0});
  const KtPoint2 m = KiShaderGlobalsGetPixelMotionVector(hit_, 0, 1);
  ASSERT_NEAR(m.x, 3, 1e-3f);
  ASSERT_NEAR(m.y, 4, 1e-3f);
  const struct {
    bool raw;
    float max_displace;
    KtRGB out;
  } kCases[] = {
      {false, 0, {0.8f, 0.9f, 5}},
      {false, 10, {0.65f, 0.7f, 0}},
      {false, 2, {0.8f, 0.9f, 0}},  // a longer motion than max_displace scales by its own length
      {true, 0, {3, 4, 0}},
  };
  for (const auto& c : kCases) {
    const KtRGB out = Shade(c.raw, c.max_displace);
    const std::string what = std::to_string(c.max_displace) + (c.raw ? " raw" : "");
    EXPECT_NEAR(out.r, c.out.r, 1e-3f) << what;
    EXPECT_NEAR(out.g, c.out.g, 1e-3f) << what;
    EXPECT_NEAR(out.b, c.out.b, 1e-3f) << what;
  }
}

TEST_F(MotionVectorTest, AStillPointIsGrey) {
  ProbeMovingSphere({0, 0, 0});
  const KtRGB out = Shade(false, 0);
  EXPECT_EQ(out.r, 0.5f);
  EXPECT_EQ(out.g, 0.5f);
  EXPECT_EQ(out.b, 0);
  const KtRGB raw = Shade(true, 0);
  EXPECT_EQ(raw.r, 0);
  EXPECT_EQ(raw.g, 0);
}

}  // namespace
}  // namespace kivrel::testing
