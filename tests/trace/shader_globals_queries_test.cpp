// The shading-context queries on contexts of a free-mode render, reached through the public
// calls; the stochastic opacity is driven through the hit data's samples.
#include <gtest/gtest.h>

#include <cmath>

#include "ki.h"
#include "trace/hit_data.h"
#include "trace/shading_point.h"

namespace kivrel::testing {
namespace {

// sg_ is the plain context from which rays are made and which stands for a context without a hit.
// hit_ is filled by Probe and stays null in tests that do not trace.
class ShaderGlobalsQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
  }
  // Both contexts are destroyed while the session is still open. Destroying a null hit_ is
  // allowed.
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
  }
  // A sphere lifted by (0, 3, 0), rendered, and the hit of a ray along +x through its centre.
  KtNode* ProbeLiftedSphere() {
    // Only makes and places the sphere. The caller may set more parameters, then must call
    // KiRender before Probe has a scene to trace.
    KtNode* sphere = KiNode("sphere");
    KtMatrix up;
    const KtVector lift = {0, 3, 0};
    KiM4Translation(up, &lift);
    KiNodeSetMatrix(sphere, "matrix", up);
    return sphere;
  }
  // Replaces hit_ without destroying the old one, so call it once per test. The length of 1e30
  // leaves the ray practically unbounded, and the result says whether something was hit.
  bool Probe(KtPoint origin, KtVector dir) {
    hit_ = KiShaderGlobals();
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    return KiTraceProbe(&ray, hit_);
  }
  static void ExpectNear(KtVector a, KtVector b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

// The default sphere has radius 0.5 and its centre is lifted to (0, 3, 0). A ray along +x from x =
// -5 therefore meets it at (-0.5, 3, 0), where the normal is (-1, 0, 0). The expected values below
// follow from that.
TEST_F(ShaderGlobalsQueriesTest, AnAnalyticHitAnswersInObjectAndWorldSpace) {
  KtNode* sphere = ProbeLiftedSphere();
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({-5, 3, 0}, {1, 0, 0}));
  ASSERT_EQ(hit_->object, sphere);

  // No mesh: every mesh query fails, with or without an output array.
  KtPoint p[3];
  KtVector n[3];
  KtPoint2 uv[3];
  EXPECT_FALSE(KiShaderGlobalsGetTriangle(hit_, -1, p));
  EXPECT_FALSE(KiShaderGlobalsGetVertexNormals(hit_, 0, n));
  EXPECT_FALSE(KiShaderGlobalsGetVertexUVs(hit_, uv));
  EXPECT_EQ(KiShaderGlobalsGetPolygon(hit_, -1, nullptr), 0u);
  EXPECT_EQ(KiShaderGlobalsGetPolygon(hit_, 7, p), 0u);

  ExpectNear(KiShaderGlobalsTransformPoint(hit_, KI_SPACE_TO_OBJECT, {-0.5f, 3, 0}), {-0.5f, 0, 0});
  ExpectNear(KiShaderGlobalsTransformPoint(hit_, KI_SPACE_TO_WORLD, {0, 0, 1}), {0, 3, 1});
  // A space of 0 names neither direction, so the point comes back unchanged.
  ExpectNear(KiShaderGlobalsTransformPoint(hit_, 0, {1, 2, 3}), {1, 2, 3});
  // A vector ignores the translation: (0, 0, 1) stays as it is, while the same numbers taken as a
  // point moved to (0, 3, 1) above.
  ExpectNear(KiShaderGlobalsTransformVector(hit_, KI_SPACE_TO_WORLD, {0, 0, 1}), {0, 0, 1});
  ExpectNear(KiShaderGlobalsTransformNormal(hit_, KI_SPACE_TO_OBJECT, {1, 0, 0}), {1, 0, 0});

  const KtBBox local = KiShaderGlobalsGetBBoxLocal(hit_);
  const KtBBox world = KiShaderGlobalsGetBBoxWorld(hit_);
  EXPECT_NEAR(local.max.y, 0.5f, 1e-5f);
  EXPECT_NEAR(world.min.y, 2.5f, 1e-5f);
  EXPECT_NEAR(world.max.y, 3.5f, 1e-5f);

  KtPoint P;
  KtVector N, Ng, Ns;
  // The sphere has a single matrix, so its position halfway through the shutter is the hit point
  // itself.
  KiShaderGlobalsGetPositionAtTime(hit_, 0.5f, &P, &N, &Ng, &Ns);
  ExpectNear(P, {-0.5f, 3, 0});
  ExpectNear(N, {-1, 0, 0});
  ExpectNear(Ng, {-1, 0, 0});
  ExpectNear(Ns, {-1, 0, 0});
}

// With y scaled by 4 the sphere becomes an ellipsoid with a half height of 2. At y = 0.5 the hit
// has x of about -0.484, and the world normal has an x to y ratio of about -15.5, against about
// -3.9 in object space.
TEST_F(ShaderGlobalsQueriesTest, ScaledObjectNormalsComeBackThroughTheInverseTranspose) {
  KtNode* sphere = KiNode("sphere");
  KtMatrix stretch;
  const KtVector s = {1, 4, 1};
  KiM4Scaling(stretch, &s);
  KiNodeSetMatrix(sphere, "matrix", stretch);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // Along the diagonal of x and y the stretched normal leans towards x by the scale.
  ASSERT_TRUE(Probe({-5, 0.5f, 0}, {1, 0, 0}));
  const KtVector n = KiShaderGlobalsTransformNormal(hit_, KI_SPACE_TO_OBJECT, hit_->normal);
  const KtVector back = KiShaderGlobalsTransformNormal(hit_, KI_SPACE_TO_WORLD, n);
  // Compares ratios rather than components, so the check depends on the direction of the normal
  // and not on its length.
  EXPECT_NEAR(back.x / back.y, hit_->normal.x / hit_->normal.y, 1e-4f);
  EXPECT_NEAR(KiShaderGlobalsGetBBoxWorld(hit_).max.y, 2.0f, 1e-5f);
}

// A null context, or one that met no object, gives a neutral answer: a box whose min exceeds its
// max, false, or zero motion. The position query falls back to the context's own point whatever
// the time, and takes null for outputs the caller does not want.
TEST_F(ShaderGlobalsQueriesTest, ContextsWithoutAHitAnswerSafely) {
  const KtBBox none = KiShaderGlobalsGetBBoxWorld(nullptr);
  EXPECT_GT(none.min.x, none.max.x);
  EXPECT_GT(KiShaderGlobalsGetBBoxLocal(sg_).min.x, KiShaderGlobalsGetBBoxLocal(sg_).max.x);
  EXPECT_FALSE(KiShaderGlobalsIsObjectMatte(sg_));
  EXPECT_FALSE(KiShaderGlobalsGetTriangle(sg_, -1, nullptr));
  sg_->point = {1, 2, 3};
  KtPoint P = {};
  KtVector N = {};
  KiShaderGlobalsGetPositionAtTime(sg_, 0.25f, &P, &N, nullptr, nullptr);
  ExpectNear(P, {1, 2, 3});
  const KtPoint2 mv = KiShaderGlobalsGetPixelMotionVector(sg_, 0, 1);
  EXPECT_EQ(mv.x, 0);
  EXPECT_EQ(mv.y, 0);
}

// A sphere moving one unit in x over the shutter at depth 4.5 in front of a camera of 90
// degrees over 100 pixels: its near point crosses 50 / 4.5 pixels.
TEST_F(ShaderGlobalsQueriesTest, TheMotionVectorIsTheScreenMotionInPixels) {
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetFlt(camera, "fov", 90);
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetPtr(options, "camera", camera);
  KiNodeSetInt(options, "xres", 100);
  KiNodeSetInt(options, "yres", 100);
  KtNode* sphere = KiNode("sphere");
  // One element with two motion keys, so the matrix moves from start to end over the shutter.
  KtArray* keys = KiArrayAllocate(1, 2, KI_TYPE_MATRIX);
  KtMatrix m;
  const KtVector start = {0, 0, -5}, end = {1, 0, -5};
  KiM4Translation(m, &start);
  KiArraySetMtx(keys, 0, m);
  KiM4Translation(m, &end);
  KiArraySetMtx(keys, 1, m);
  KiNodeSetArray(sphere, "matrix", keys);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The ray meets the sphere in its start position, at (0, 0, -4.5). Following that surface point
  // to time 1 adds the whole shift of 1 in x.
  ASSERT_TRUE(Probe({0, 0, 0}, {0, 0, -1}));
  ASSERT_EQ(hit_->object, sphere);
  KtPoint P;
  KiShaderGlobalsGetPositionAtTime(hit_, 1, &P, nullptr, nullptr, nullptr);
  ExpectNear(P, {1, 0, -4.5f});
  const KtPoint2 mv = KiShaderGlobalsGetPixelMotionVector(hit_, 0, 1);
  // At 90 degrees the half width of the view at depth 4.5 is also 4.5 units and covers 50 pixels,
  // so one unit is 50 / 4.5, about 11.1 pixels. The absolute value leaves the sign of screen x
  // open.
  EXPECT_NEAR(std::fabs(mv.x), 50 / 4.5f, 1e-3f);
  EXPECT_NEAR(mv.y, 0, 1e-4f);
  // Equal start and end times span no motion, even for a moving object.
  const KtPoint2 still = KiShaderGlobalsGetPixelMotionVector(hit_, 0.5f, 0.5f);
  EXPECT_EQ(still.x, 0);
}

TEST_F(ShaderGlobalsQueriesTest, TheMatteFlagFollowsTheHitObject) {
  KtNode* sphere = ProbeLiftedSphere();
  KiNodeSetBool(sphere, "matte", true);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({-5, 3, 0}, {1, 0, 0}));
  // The flag is read through the hit record, which a probe leaves to be made on demand.
  if (!hit_->hit_data) {
    // Without a hit record the query answers false even for a matte object, so the record has to
    // be made before the flag can be seen.
    EXPECT_FALSE(KiShaderGlobalsIsObjectMatte(hit_));
    ShaderGlobalsEnsureHitData(hit_);
  }
  ASSERT_NE(hit_->hit_data, nullptr);
  EXPECT_TRUE(KiShaderGlobalsIsObjectMatte(hit_));
}

// Channels are clamped to [0, 1] and NaN becomes 0. The result is true only if all three end up at
// 0: {-1, NaN, 0} hides the surface, while {0.5, 2, 0} becomes {0.5, 1, 0} and does not.
TEST_F(ShaderGlobalsQueriesTest, OpacityWithoutHitDataIsClampedAndHiddenOnlyWhenBlack) {
  const struct {
    KtRGB in, out;
    bool hidden;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 0}, true},
      {{-1, NAN, 0}, {0, 0, 0}, true},
      {{0.5f, 2, 0}, {0.5f, 1, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KiShaderGlobalsApplyOpacity(sg_, c.in), c.hidden);
    EXPECT_EQ(sg_->out_opacity.r, c.out.r);
    EXPECT_EQ(sg_->out_opacity.g, c.out.g);
    EXPECT_EQ(sg_->out_opacity.b, c.out.b);
  }
}

// Attaches hit data to sg_, which makes the opacity decision depend on its two samples and on the
// opacity already in front.
class StochasticOpacityTest : public ShaderGlobalsQueriesTest {
 protected:
  void SetUp() override {
    ShaderGlobalsQueriesTest::SetUp();
    sg_->hit_data = &hd_;
  }
  // hd_ belongs to the fixture, so it is detached before the base class destroys the context.
  void TearDown() override {
    sg_->hit_data = nullptr;
    ShaderGlobalsQueriesTest::TearDown();
  }
  // Writes both samples on each call, because a decision may replace them with new values for
  // later use.
  bool Apply(KtRGB op, float u1, float u2) {
    hd_.opacity_samples[0] = u1;
    hd_.opacity_samples[1] = u2;
    return KiShaderGlobalsApplyOpacity(sg_, op);
  }
  HitData hd_ = {};
};

// Unchanged samples after the first call show that full opacity needs no random decision. With
// full opacity already in front, even a white surface is hidden.
TEST_F(StochasticOpacityTest, WhiteAndHiddenSurfacesDecideWithoutDrawing) {
  EXPECT_FALSE(Apply({1, 1, 1}, 0.3f, 0.6f));
  EXPECT_EQ(hd_.opacity_samples[0], 0.3f);
  EXPECT_EQ(hd_.opacity_samples[1], 0.6f);
  hd_.opacity_in_front = {1, 1, 1};
  EXPECT_TRUE(Apply({1, 1, 1}, 0.3f, 0.6f));
  // A shadow ray only asks whether anything of the surface shows.
  hd_.opacity_in_front = {0.5f, 0.5f, 0.5f};
  // Half the light still passes the surfaces in front, so an opacity of 0.3 shows. It stays at 0.3
  // instead of becoming 0 or 1.
  sg_->ray_type = KI_RAY_SHADOW;
  EXPECT_FALSE(Apply({0.3f, 0.3f, 0.3f}, 0.3f, 0.6f));
  EXPECT_EQ(sg_->out_opacity.r, 0.3f);
}

// Depth is 0 and nothing lies in front, so the opacity keeps its fractions, whatever the samples
// say.
TEST_F(StochasticOpacityTest, AtTheCameraWithNothingInFrontPartialOpacityStays) {
  EXPECT_FALSE(Apply({0.3f, 0.6f, 0.9f}, 0.0f, 0.0f));
  EXPECT_EQ(sg_->out_opacity.r, 0.3f);
  EXPECT_EQ(sg_->out_opacity.g, 0.6f);
  EXPECT_EQ(sg_->out_opacity.b, 0.9f);
}

// Over a uniform grid of the second sample, secondary hits always turn all-or-nothing, and the
// mean of each binarised channel is its opacity.
TEST_F(StochasticOpacityTest, SecondaryHitsBinariseKeepingTheExpectedOpacity) {
  // A depth above 0 is what makes the hit secondary.
  sg_->depth = 1;
  const KtRGB ops[] = {{0.3f, 0.3f, 0.3f}, {0.2f, 0.5f, 0.8f}, {0.9f, 0.1f, 0.4f}};
  constexpr int kSteps = 10000;
  for (const KtRGB& op : ops) {
    KtRGB sum = {0, 0, 0};
    int hidden = 0;
    for (int i = 0; i < kSteps; ++i) {
      // The second sample takes the midpoints of 10000 equal steps, which makes the averages
      // repeatable without a random generator. The first stays at 0.5.
      hidden += Apply(op, 0.5f, (i + 0.5f) / kSteps);
      const KtRGB o = sg_->out_opacity;
      for (float c : {o.r, o.g, o.b}) ASSERT_TRUE(c == 0 || c == 1);
      sum = {sum.r + o.r, sum.g + o.g, sum.b + o.b};
      // The sample left behind must still lie in [0, 1) so that it can serve a later decision.
      ASSERT_GE(hd_.opacity_samples[1], 0);
      ASSERT_LT(hd_.opacity_samples[1], 1);
    }
    EXPECT_NEAR(sum.r / kSteps, op.r, 1e-3f);
    EXPECT_NEAR(sum.g / kSteps, op.g, 1e-3f);
    EXPECT_NEAR(sum.b / kSteps, op.b, 1e-3f);
    // Equal channels switch together, so the hidden share is one minus the opacity: 0.7 for 0.3.
    // With unequal channels some may be 1 while others are 0, and no single channel gives the
    // share.
    if (op.r == op.g && op.g == op.b) {
      EXPECT_NEAR(hidden / double(kSteps), 1 - op.r, 1e-3);
    }
  }
}

// A flat surface of opacity 0.5 met by a secondary ray: with fast opacity the decision makes
// it vanish (nothing written) or turn opaque (its colour written); without, it stays partial.
TEST_F(StochasticOpacityTest, TheFlatShaderDecidesItsOpacityWhenFastOpacityIsOn) {
  KtNode* flat = KiNode("flat");
  KiNodeSetRGB(flat, "color", 0.25f, 0.5f, 0.75f);
  KiNodeSetRGB(flat, "opacity", 0.5f, 0.5f, 0.5f);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  sg_->depth = 1;
  const struct {
    bool fast;
    float u2;
    float opacity;
    bool shaded;
  } cases[] = {{true, 0.9f, 0, false}, {true, 0.1f, 1, true}, {false, 0.9f, 0.5f, true}};
  for (const auto& c : cases) {
    KiNodeSetBool(KiUniverseGetOptions(), "enable_fast_opacity", c.fast);
    // Renders again after the option changes, so that the evaluation below works with the new
    // value.
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    hd_.opacity_samples[0] = 0.5f;
    hd_.opacity_samples[1] = c.u2;
    // No shader colour here is negative, so a remaining -1 shows that the flat shader returned
    // without writing. Against an opacity of 0.5, a sample of 0.9 makes the surface vanish and 0.1
    // makes it opaque.
    sg_->out.RGB = {-1, -1, -1};
    KiShaderEvaluate(flat, sg_);
    EXPECT_EQ(sg_->out_opacity.g, c.opacity);
    EXPECT_EQ(sg_->out.RGB.g, c.shaded ? 0.5f : -1.0f);
  }
}

}  // namespace
}  // namespace kivrel::testing
