// Rays cast by a host after a free-mode render, through the public calls only: the default
// analytic shapes where they stand, an instance, and the scene bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "ki.h"

namespace kivrel::testing {
namespace {

class FreeRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
  }
  // The nearest hit of a ray from `origin` along `dir`, or false.
  bool Probe(KtPoint origin, KtVector dir, KtShaderGlobals* hit) {
    KtRay ray;
    // 1e30 leaves the ray practically unbounded, so a miss means nothing lies along it. Callers
    // pass unit directions, which makes ray_length a plain distance.
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    return KiTraceProbe(&ray, hit);
  }
  static void ExpectNear(KtVector a, KtVector b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
  }

  KtShaderGlobals* sg_ = nullptr;
};

TEST_F(FreeRenderTest, DefaultShapesMeetARayWhereTheyStand) {
  const struct {
    const char* type;
    // The ray starts at x = -5 and runs along +x, so 4.5 puts the surface at x = -0.5, and the
    // cone's 4.75 at x = -0.25.
    double t;
    // The cone narrows by half a unit of radius per unit of z, so its side leans towards +z: (-2,
    // 0, 1) over its length, the root of 5.
    KtVector normal;
  } cases[] = {
      {"box", 4.5, {-1, 0, 0}},
      {"sphere", 4.5, {-1, 0, 0}},
      {"cylinder", 4.5, {-1, 0, 0}},
      {"cone", 4.75, {-2 / std::sqrt(5.0f), 0, 1 / std::sqrt(5.0f)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each shape needs a scene of its own: a box left at the origin would be met at 4.5 and hide
    // the cone at 4.75.
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    KtNode* shape = KiNode(c.type);
    ASSERT_NE(shape, nullptr);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    KtShaderGlobals* hit = KiShaderGlobals();
    ASSERT_TRUE(Probe({-5, 0, 0}, {1, 0, 0}, hit));
    EXPECT_EQ(hit->object, shape);
    EXPECT_NEAR(hit->ray_length, c.t, 1e-5);
    ExpectNear(hit->geo_normal, c.normal);
    KiShaderGlobalsDestroy(hit);
  }
}

// Both matrices are translations, so the product is the same in either order: the instance's
// centre is (0, 3, 4).
TEST_F(FreeRenderTest, AnInstanceStandsAtItsTargetTimesItsOwnMatrix) {
  KtNode* sphere = KiNode("sphere");
  KtMatrix up;
  const KtVector lift = {0, 3, 0};
  KiM4Translation(up, &lift);
  KiNodeSetMatrix(sphere, "matrix", up);
  KtNode* instance = KiNode("ginstance");
  KiNodeSetPtr(instance, "node", sphere);
  KtMatrix right;
  const KtVector shift = {0, 0, 4};
  KiM4Translation(right, &shift);
  KiNodeSetMatrix(instance, "matrix", right);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  KtShaderGlobals* hit = KiShaderGlobals();
  ASSERT_TRUE(Probe({-5, 3, 4}, {1, 0, 0}, hit));  // the instance, lifted and shifted
  EXPECT_NEAR(hit->ray_length, 4.5, 1e-5);
  ASSERT_TRUE(Probe({-5, 3, 0}, {1, 0, 0}, hit));  // the target itself
  EXPECT_EQ(hit->object, sphere);
  // This ray would hit if the instance dropped its target's lift and stood at (0, 0, 4).
  EXPECT_FALSE(Probe({-5, 0, 4}, {1, 0, 0}, hit));
  const KtBBox bounds = KiUniverseGetSceneBounds();
  // Centre 3 plus radius 0.5. In z only the instance reaches 4.5; the target ends at 0.5.
  EXPECT_NEAR(bounds.max.y, 3.5f, 1e-5f);
  EXPECT_NEAR(bounds.max.z, 4.5f, 1e-5f);
  KiShaderGlobalsDestroy(hit);
}

}  // namespace
}  // namespace kivrel::testing
