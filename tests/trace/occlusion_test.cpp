// Ambient occlusion over a sphere that hangs above a point: a sphere of radius r at distance d
// blocks the share (r/d)^2 of the cosine-weighted hemisphere.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ki/light.h"
#include "ki/sampler.h"
#include "trace/integrator_scene.h"
#include "trace/shading_point.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265f;
constexpr KtVector kUp = {0, 0, 1};
constexpr KtVector kDown = {0, 0, -1};

std::string SphereAbove(float d, float r, const char* extra = "") {
  return "sphere { name ball center 0 0 " + std::to_string(d) + " radius " + std::to_string(r) + " " + extra +
         " }\n";
}

class OcclusionTest : public IntegratorScene {
 protected:
  void TearDown() override {
    KiSamplerDestroy(sampler_);
    IntegratorScene::TearDown();
  }
  // The occlusion seen from the origin looking down at it, around N.
  KtRGB Occlusion(KtVector N, float spread, float falloff = 0, float mint = 0, KtVector* bent = nullptr) {
    KtShaderGlobals* sg = At({0, 0, 0}, N, {-N.x, -N.y, -N.z});
    return KiOcclusion(&N, &N, sg, mint, 1e30f, spread, falloff, sampler_, bent);
  }

  // The pattern keeps the strata of each axis, so the share is exact to half a stratum.
  KtSampler* sampler_ = KiSampler(64, 2);
};

TEST_F(OcclusionTest, ASphereAboveBlocksItsCosineWeightedShare) {
  const struct { float d, r; } cases[] = {{2, 1}, {2, 0.5f}, {4, 1}, {1.25f, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "d " << c.d << " r " << c.r);
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    Prepare(SphereAbove(c.d, c.r));
    const float expected = (c.r / c.d) * (c.r / c.d);
    const KtRGB occ = Occlusion(kUp, kPi / 2);
    EXPECT_NEAR(occ.r, expected, 0.01f);
    EXPECT_EQ(occ.r, occ.b);
    // Hits beyond maxt do not count.
    KtShaderGlobals* sg = At({0, 0, 0}, kUp, kDown);
    EXPECT_EQ(KiOcclusion(&kUp, &kUp, sg, 1e-4f, c.d - c.r - 0.01f, kPi / 2, 0, sampler_, nullptr).r, 0.0f);
  }
}

TEST_F(OcclusionTest, TheConeNarrowsToTheNormalAndFalloffWeighsTheDistance) {
  Prepare(SphereAbove(3, 1));
  EXPECT_FLOAT_EQ(Occlusion(kUp, 0).g, 1.0f) << "every ray goes straight up into the sphere";
  EXPECT_NEAR(Occlusion(kUp, 0, 0.5f).g, std::exp(-1.0f), 1e-3f) << "hits at distance 2";
  EXPECT_NEAR(Occlusion(kUp, 0, 100.0f).g, std::exp(-72.0f), 1e-33f) << "the exponent stops at -72";
  // Facing away from the sphere the hemisphere is open; the bent normal is the mean open
  // direction, which for a symmetric sampler is the normal.
  KtVector bent = {9, 9, 9};
  EXPECT_EQ(Occlusion(kDown, kPi / 2, 0, 1e-4f, &bent).r, 0.0f);
  EXPECT_NEAR(bent.z, -1.0f, 1e-3f);
  EXPECT_NEAR(bent.x, 0.0f, 0.03f);
}

TEST_F(OcclusionTest, ATransparentBlockerAddsItsOpacity) {
  Prepare("probe { name veil opacity 0.5 0.25 1 }\n" +
          SphereAbove(3, 1, "opaque false shader 1 1 NODE veil"));
  // Each ray crosses the ball's near and far side.
  const KtRGB occ = Occlusion(kUp, 0);
  EXPECT_NEAR(occ.r, 0.75f, 1e-5f);
  EXPECT_NEAR(occ.g, 0.4375f, 1e-5f);
  EXPECT_NEAR(occ.b, 1.0f, 1e-5f);
}

TEST_F(OcclusionTest, UnusableInputGivesOpen) {
  Prepare(SphereAbove(3, 1));
  KtShaderGlobals* sg = At({0, 0, 0}, kUp, kDown);
  const float inf = INFINITY;
  const KtVector bad[] = {{0, 0, 1e-5f}, {inf, 0, 1}, {0, NAN, 1}};
  for (const KtVector& n : bad) {
    KtVector bent = {9, 9, 9};
    EXPECT_EQ(KiOcclusion(&n, &kUp, sg, 0, 1e30f, 0, 0, sampler_, &bent).r, 0.0f);
    EXPECT_EQ(KiOcclusion(&kUp, &n, sg, 0, 1e30f, 0, 0, sampler_, &bent).r, 0.0f);
    EXPECT_EQ(bent.x, 9.0f) << "left untouched";
  }
  EXPECT_EQ(KiOcclusion(&kUp, &kUp, sg, 0.001f, 1e30f, 0, 0, nullptr, nullptr).r, 0.0f) << "no sampler";
  // Every direction lies below the plane of Ng: none is counted.
  EXPECT_EQ(KiOcclusion(&kUp, &kDown, sg, 0.001f, 1e30f, 0, 0, sampler_, nullptr).r, 0.0f);
  EXPECT_EQ(KiSelfOcclusion(&kUp, &kUp, sg, 0, 1e30f, 0, 0, sampler_, nullptr).r, 0.0f) << "no hit data";
  ShaderGlobalsEnsureHitData(sg);
  for (float falloff : {0.0f, 1.0f})
    EXPECT_EQ(KiSelfOcclusion(&kUp, &kUp, sg, 0.001f, 1e30f, 0, falloff, sampler_, nullptr).r, 0.0f)
        << "no object";
}

TEST_F(OcclusionTest, SelfOcclusionSeesOnlyThePointsOwnObject) {
  Prepare(SphereAbove(3, 1) + "plane { name floor }\nsphere { name shell radius 10 }\n");
  // The floor below the ball, inside the shell.
  KtShaderGlobals* sg = At({0, 0, 0.5f}, kDown, kDown);
  ShaderGlobalsEnsureHitData(sg);
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_CAMERA, &sg->point, &kDown, 1e30, sg);
  ASSERT_TRUE(KiTraceProbe(&ray, sg));
  ASSERT_EQ(sg->object, KiNodeLookUpByName("floor"));
  EXPECT_FLOAT_EQ(KiOcclusion(&kUp, &kUp, sg, 0.001f, 1e30f, kPi / 2, 0, sampler_, nullptr).r, 1.0f);
  EXPECT_FLOAT_EQ(KiSelfOcclusion(&kUp, &kUp, sg, 0.001f, 1e30f, kPi / 2, 0, sampler_, nullptr).r, 0.0f);
  EXPECT_FLOAT_EQ(KiSelfOcclusion(&kUp, &kUp, sg, 0.001f, 1e30f, kPi / 2, 1, sampler_, nullptr).r, 0.0f);

  // On the inside of the shell, its own surface is all there is; straight across it is 20 away.
  const KtPoint from = {5, 0, 0.5f};
  const KtVector out = {1, 0, 0};
  KiMakeRay(&ray, KI_RAY_CAMERA, &from, &out, 1e30, sg);
  ray.origin = from;
  ASSERT_TRUE(KiTraceProbe(&ray, sg));
  ASSERT_EQ(sg->object, KiNodeLookUpByName("shell"));
  const KtVector in = sg->normal_facing;
  EXPECT_LT(in.x, -0.99f);
  EXPECT_FLOAT_EQ(KiSelfOcclusion(&in, &in, sg, 0.001f, 1e30f, kPi / 2, 0, sampler_, nullptr).r, 1.0f);
  EXPECT_NEAR(KiSelfOcclusion(&in, &in, sg, 0.001f, 1e30f, 0, 0.1f, sampler_, nullptr).r, std::exp(-2.0f),
              1e-3f);
}

TEST_F(OcclusionTest, WithoutAMarginANormalLeaningOffTheSurfaceCountsAsPartlyBlocked) {
  Prepare("");
  const float s = std::sqrt(0.5f);
  KtShaderGlobals* sg = At({0, 0, 0}, kUp, kDown);
  sg->normal_unbumped = {s, 0, s};  // 45 degrees off the occlusion normal
  const float w = (1 - s) / 2;
  EXPECT_NEAR(KiOcclusion(&kUp, &kUp, sg, 0, 1e30f, kPi / 2, 0, sampler_, nullptr).r, w, 1e-4f);
  EXPECT_EQ(KiOcclusion(&kUp, &kUp, sg, 1e-4f, 1e30f, kPi / 2, 0, sampler_, nullptr).r, 0.0f);
  EXPECT_NEAR(KiOcclusion(&kUp, &kUp, sg, 0, 1e30f, kPi / 2, 0, nullptr, nullptr).r, w, 1e-4f)
      << "even without a sampler";
}

// On a surface the blend follows the object: only one that shadows itself and that the rays see.
TEST_F(OcclusionTest, OnASurfaceTheBlendFollowsTheObject) {
  const float s = std::sqrt(0.5f);
  const struct {
    const char* floor;
    float expected;
  } cases[] = {
      {"plane { name floor }", (1 - s) / 2},
      {"plane { name floor self_shadows off }", 0},
      {"plane { name floor visibility 253 }", 0},  // not seen by shadow rays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.floor);
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    Prepare(c.floor);
    KtShaderGlobals* sg = At({0, 0, 0.5f}, kDown, kDown);
    ShaderGlobalsEnsureHitData(sg);
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &sg->point, &kDown, 1e30, sg);
    ASSERT_TRUE(KiTraceProbe(&ray, sg));
    sg->normal_unbumped = {s, 0, s};
    EXPECT_NEAR(KiOcclusion(&kUp, &kUp, sg, 0, 1e30f, kPi / 2, 0, sampler_, nullptr).r, c.expected, 1e-4f);
  }
}

}  // namespace
}  // namespace kivrel::testing
