// The quad light at a shading point: which side emits, the two sampling techniques and their
// shared density, the irradiance they integrate to, the corner check, the reach, and a
// textured colour that is relinked, unlinked and flushed.
#include "lights/quad_light.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "lights/light_fixture.h"
#include "lights/uv_step_shader.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

constexpr double kPi = std::numbers::pi;
// The quad: 2 x 2 at height 2 above the origin, facing down; F = (4/pi) s atan(s) with
// s = 1/sqrt(1 + h^2), and a Lambertian point below it sees I F / 4.
const double kS = 1 / std::sqrt(5.0);
constexpr char kCorners[] = "-1 -1 2 -1 1 2 1 1 2 1 -1 2";
const double kQuadPixel = 10 * (4 / kPi) * kS * std::atan(kS) / 4;  // 0.598641

// A quad light with 4 corners a key: 12 numbers for one key, 24 for two.
std::string Quad(const std::string& extra = "", const std::string& corners = "-1 -1 2 -1 1 2 1 1 2 1 -1 2",
                 const char* name = "l") {
  const bool moving = std::count(corners.begin(), corners.end(), ' ') > 12;
  return std::string("quad_light { name ") + name + " vertices 4 " + (moving ? "2" : "1") + " POINT " +
         corners + " intensity 10 " + extra + " }";
}

class QuadLightTest : public LightTest {
 protected:
  void SetUp() override {
    LightTest::SetUp();
    InstallUvStep();
  }
  static void Reupdate(KtNode* light) {
    light->state.store(uint8_t(NodeState::kInitialized), std::memory_order_release);
    UpdateNode(light);
  }
  // The outgoing radiance of a white Lambertian point with normal n: the light's samples over
  // an n x n grid of strata, E / pi.
  double LambertPixel(const KtNode* light, KtPoint p, int n = 32, KtVector normal = {0, 0, 1}) {
    double sum = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        KtShaderGlobals* sg = At(p, normal);
        const Sampled s = PrepareAndSample(light, sg, {(i + 0.5f) / n, (j + 0.5f) / n});
        if (!s.ok || !(s.density > 0)) continue;
        const double c = std::fmax(0.0, Dot(s.dir, normal));
        sum += s.radiance.r * c / s.density;
      }
    return sum / (double(n) * n) / kPi;
  }
  static const QuadSampleState* Prepared(const KtNode* light, KtShaderGlobals* sg) {
    void* data = nullptr;
    return LightMethodsOf(light)->prepare(light, sg, &data) ? static_cast<const QuadSampleState*>(data)
                                                            : nullptr;
  }
};

TEST_F(QuadLightTest, EmitsFromTheSideItsCornerOrderMakesTheFront) {
  const KtNode* l = Light(Quad());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Head(l)->light_kind, kLightQuad);
  EXPECT_TRUE(Head(l)->light_flags & LIGHT_AREA_SAMPLED);
  EXPECT_FLOAT_EQ(QuadLocal(l)->shape.normal.z, -1);
  EXPECT_FLOAT_EQ(QuadLocal(l)->shape.inv_area, 0.25f);
  EXPECT_NE(Prepared(l, At({0, 0, 0})), nullptr);
  EXPECT_EQ(Prepared(l, At({0, 0, 3})), nullptr);  // behind
  EXPECT_EQ(Prepared(l, At({5, 0, 2})), nullptr);  // in its plane
  const KtNode* turned = Light(Quad("", "1 -1 2 1 1 2 -1 1 2 -1 -1 2", "t"), "t");
  EXPECT_EQ(Prepared(turned, At({0, 0, 0})), nullptr);
  const KtNode* flat = Light("quad_light { name z vertices 4 1 POINT 0 0 2 0 0 2 0 0 2 0 0 2 }", "z");
  EXPECT_EQ(Prepared(flat, At({0, 0, 0})), nullptr);  // no area: no direction to emit in
}

TEST_F(QuadLightTest, SamplesIntegrateToTheFormFactor) {
  const KtNode* l = Light(Quad("samples 8"));
  ASSERT_NE(l, nullptr);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}), kQuadPixel, 1e-3 * kQuadPixel);
  const KtNode* plain = Light(Quad("samples 8 normalize off", kCorners, "p"), "p");
  EXPECT_NEAR(LambertPixel(plain, {0, 0, 0}), 4 * kQuadPixel, 4e-3 * kQuadPixel);
  // Constant decay leaves the solid-angle technique: the density is the area density alone.
  const KtNode* constant = Light(Quad("samples 8 decay_type constant", kCorners, "c"), "c");
  const QuadSampleState* st = Prepared(constant, At({0, 0, 0}));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->w, 0);
}

// The density that sample reports is the one evalRay gives for the same direction, for
// either technique and for their mixture.
TEST_F(QuadLightTest, SampleAndEvalRayAgreeOnDensityAndRadiance) {
  ASSERT_TRUE(LoadText("uv_step { name img axis 0 edge 0.3 low 0.2 0.2 0.2 high 1 1 1 }"));
  const struct {
    const char* extra;
    KtPoint p;
    uint8_t kind;
  } kCases[] = {
      {"", {0.3f, -0.2f, 0.5f}, KI_CTX_SURFACE},                    // solid angle only
      {"color img resolution 16", {0, 0, 0}, KI_CTX_SURFACE},       // the map only
      {"color img resolution 16", {0.3f, 0.4f, 1.7f}, KI_CTX_RAY},  // both
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string name = "l" + std::to_string(n++);
    KtNode* l = Light(Quad(c.extra, kCorners, name.c_str()), name.c_str());
    ASSERT_NE(l, nullptr);
    KtShaderGlobals* sg = At(c.p);
    sg->context_kind = c.kind;
    void* data = nullptr;
    ASSERT_TRUE(LightMethodsOf(l)->prepare(l, sg, &data)) << c.extra;
    const float w = static_cast<const QuadSampleState*>(data)->w;
    if (c.kind == KI_CTX_RAY) {
      EXPECT_TRUE(w > 0 && w < 1) << w;
    }
    for (float a = 0.05f; a < 1; a += 0.15f)
      for (float b = 0.1f; b < 1; b += 0.2f) {
        Sampled s;
        s.ok = LightMethodsOf(l)->sample(l, sg, data, &s.radiance, &s.dir, &s.distance, &s.density, {a, b});
        ASSERT_TRUE(s.ok);
        KtRay ray{};
        ray.origin = c.p;
        ray.dir = s.dir;
        KtRGB radiance;
        float distance, density;
        ASSERT_TRUE(LightMethodsOf(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density));
        EXPECT_NEAR(density, s.density, 2e-3 * s.density) << c.extra << " " << a << " " << b;
        EXPECT_NEAR(distance, s.distance, 1e-4);
        EXPECT_NEAR(radiance.r, s.radiance.r, 1e-5) << c.extra << " " << a << " " << b;
      }
  }
}

TEST_F(QuadLightTest, MovingRectangleIsSampledWhereItIsAtTheShadingTime) {
  const KtNode* l = Light(Quad("", "-1 -1 2 -1 1 2 1 1 2 1 -1 2 -1 -1 4 -1 1 4 1 1 4 1 -1 4"));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(QuadLocal(l)->world_corners->nkeys, 2);
  for (const float time : {0.0f, 0.5f, 1.0f}) {
    const QuadSampleState* st = Prepared(l, At({0, 0, 0}, {0, 0, 1}, time));
    ASSERT_NE(st, nullptr);
    const float h = 2 + 2 * std::fmin(time, 0.999999f);
    EXPECT_FLOAT_EQ(st->geometry->p[2].z, h);
    EXPECT_FLOAT_EQ(st->z0, -h);
  }
  // Keys that do not move collapse to one.
  const KtNode* still = Light(Quad("", "-1 -1 2 -1 1 2 1 1 2 1 -1 2 -1 -1 2 -1 1 2 1 1 2 1 -1 2", "s"), "s");
  EXPECT_EQ(QuadLocal(still)->world_corners->nkeys, 1);
}

TEST_F(QuadLightTest, EvalRayMissesTheFarEdgesOfTheHalfOpenRectangle) {
  const KtNode* l = Light(Quad());
  void* data = nullptr;
  ASSERT_TRUE(LightMethodsOf(l)->prepare(l, At({0, 0, 0}), &data));
  const struct {
    KtVector dir;
    bool hits;
  } kCases[] = {{{0, -1, 2}, true}, {{0, 1, 2}, false},  {{-1, 0, 2}, true},
                {{1, 0, 2}, false}, {{0, 0, -1}, false}, {{1, 0, 0}, false}};
  for (const auto& c : kCases) {
    KtRay ray{};
    ray.dir = c.dir / Length(c.dir);
    KtRGB radiance;
    float distance, density;
    EXPECT_EQ(LightMethodsOf(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density), c.hits)
        << c.dir.x << " " << c.dir.y << " " << c.dir.z;
  }
}

// Near the smallest solid angle that is still sampled by it, single precision would be off
// by several percent.
TEST_F(QuadLightTest, SolidAngleOfASmallFarRectangleIsExact) {
  const KtNode* l = Light(Quad("", "-0.006 -0.006 3 -0.006 0.006 3 0.006 0.006 3 0.006 -0.006 3"));
  const QuadSampleState* st = Prepared(l, At({0, 0, 0}));
  ASSERT_NE(st, nullptr);
  const double a = 0.006, h = 3;
  const double exact = 4 * std::atan(a * a / (h * std::sqrt(2 * a * a + h * h)));
  EXPECT_NEAR(st->S, exact, 1e-4 * exact);
  EXPECT_GT(st->S, 0.00001f);
}

TEST_F(QuadLightTest, NearlySquareCornersAreSquaredAndOthersRefused) {
  // The corner at P1 is off a right angle by a cosine of about 0.0005: the two corners after
  // it move.
  const KtNode* l = Light(Quad("", "-1 -1 2 -1 1 2 1 1.001 2 1 -1 2"));
  const QuadGeometry& g = QuadLocal(l)->shape;
  const KtVector e1 = g.p[0] - g.p[1], e2 = g.p[2] - g.p[1];
  EXPECT_LT(std::fabs(Dot(e1, e2)) / (Length(e1) * Length(e2)), 1e-6f);
  EXPECT_EQ(Errors("l: non-rectangular quad lights are not supported"), 0);
  ASSERT_TRUE(LoadText("uv_step { name img }"));
  KtNode* bad = Light(Quad("color img", "-1 -1 2 -1 1 2 1 1.004 2 1 -1 2", "b"), "b");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(Errors("b: non-rectangular quad lights are not supported"), 1);
  EXPECT_EQ(QuadLocal(bad)->map, nullptr);
}

TEST_F(QuadLightTest, ReachAndBoxFollowTheLowLightThreshold) {
  KtNode* l = Light(Quad());
  QuadLightSetupJob(l, 0);
  const float x = 10 / 0.001f - 4 / float(kPi);  // R less the light's own extent
  EXPECT_FLOAT_EQ(Head(l)->reach_squared, x);
  const float s = std::sqrt(x);
  EXPECT_FLOAT_EQ(Head(l)->influence_box.min.z, 2 - 0.4387f * s - 0.6204f * s);
  EXPECT_FLOAT_EQ(Head(l)->influence_box.max.x, 1 + 0.6204f * s);
  EXPECT_TRUE(LightReaches(Head(l), {0, 0, 0}));
  // A negative intensity reaches as far as a positive one.
  KtNode* negative =
      Light("quad_light { name n vertices 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 intensity -10 }", "n");
  QuadLightSetupJob(negative, 0);
  EXPECT_FLOAT_EQ(Head(negative)->reach_squared, x);
  KtPoint origin = {0, 0, 0};
  KtVector up = {0, 0, 1};
  float t0, t1;
  KtPoint position;
  ASSERT_TRUE(LightMethodsOf(l)->volumeSegment(l, 0, &origin, &up, &t0, &t1, &position, 10, 0));
  EXPECT_EQ(t0, 0);
  EXPECT_FLOAT_EQ(t1, 2);
  origin = {0, 0, 3};
  EXPECT_FALSE(LightMethodsOf(l)->volumeSegment(l, 0, &origin, &up, &t0, &t1, &position, 10, 0));
}

TEST_F(QuadLightTest, TexturedColourIsSampledThroughItsMapAndFollowsItsLinks) {
  ASSERT_TRUE(
      LoadText("uv_step { name half } uv_step { name white edge -1 } uv_step { name black high 0 0 0 }"));
  KtNode* l = Light(Quad("samples 8 color half resolution 64"));
  ASSERT_NE(l, nullptr);
  QuadLightSetupJob(l, 0);
  ASSERT_NE(QuadLocal(l)->map, nullptr);
  EXPECT_FLOAT_EQ(QuadLocal(l)->map->average_energy, 0.5f);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}), kQuadPixel / 2, 5e-3 * kQuadPixel);
  // Without a map every sample runs the shader.
  KiNodeSetInt(l, "resolution", 0);
  Reupdate(l);
  EXPECT_EQ(QuadLocal(l)->map, nullptr);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}), kQuadPixel / 2, 5e-3 * kQuadPixel);
  // Relinked, the light emits the new picture.
  KiNodeSetInt(l, "resolution", 64);
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("white"), "color", l));
  Reupdate(l);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}), kQuadPixel, 2e-3 * kQuadPixel);
  EXPECT_FLOAT_EQ(QuadLocal(l)->map->average_energy, 1);
  // Unlinked, it is the constant colour again and holds no map.
  KiNodeUnlink(l, "color");
  Reupdate(l);
  EXPECT_EQ(QuadLocal(l)->map, nullptr);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}), kQuadPixel, 1e-3 * kQuadPixel);
  // A black picture disables the light with a warning.
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("black"), "color", l));
  Reupdate(l);
  EXPECT_EQ(LambertPixel(l, {0, 0, 0}), 0);
  EXPECT_EQ(Warnings("[quad_light] l quad light disabling light due to null energy"), 1);
}

TEST_F(QuadLightTest, LightsOfOneTextureShareAMapUntilItIsFlushed) {
  ASSERT_TRUE(LoadText("uv_step { name half }"));
  KtNode* a = Light(Quad("color half resolution 32"));
  KtNode* b = Light(Quad("color half resolution 32", kCorners, "b"), "b");
  ASSERT_NE(QuadLocal(a)->map, nullptr);
  EXPECT_EQ(QuadLocal(a)->map, QuadLocal(b)->map);
  QuadLightSetupJob(a, 0);
  ImportanceMap* shared = QuadLocal(a)->map;
  ASSERT_TRUE(KiUniverseCacheFlush(KI_CACHE_IMPORTANCE_MAPS));
  // The flushed map serves until the next update replaces it.
  EXPECT_NE(Prepared(a, At({0, 0, 0})), nullptr);
  Reupdate(a);
  EXPECT_NE(QuadLocal(a)->map, shared);
  EXPECT_NEAR(LambertPixel(a, {0, 0, 0}), kQuadPixel / 2, 5e-3 * kQuadPixel);
}

TEST_F(QuadLightTest, CopyOfAnInitialisedLightOwnsItsOwnState) {
  ASSERT_TRUE(LoadText("uv_step { name half }"));
  KtNode* l = Light(Quad("color half resolution 16"));
  KtNode* copy = KiNodeClone(l);
  ASSERT_NE(copy, nullptr);
  KiNodeSetStr(copy, "name", "copy");
  UpdateNode(copy);
  ASSERT_NE(QuadLocal(copy), nullptr);
  EXPECT_NE(QuadLocal(copy), QuadLocal(l));
  EXPECT_NE(QuadLocal(copy)->world_corners, QuadLocal(l)->world_corners);
  EXPECT_EQ(QuadLocal(copy)->map, QuadLocal(l)->map);  // shared through the cache, counted twice
  EXPECT_EQ(QuadLocal(l)->map->refcount.load(), 2);
  KiNodeDestroy(copy);
  EXPECT_EQ(QuadLocal(l)->map->refcount.load(), 1);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}, 8), kQuadPixel / 2, 0.05 * kQuadPixel);
}

}  // namespace
}  // namespace kivrel::testing
