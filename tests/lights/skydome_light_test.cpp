// The skydome at a shading point: the equal-area square of the sphere, uniform and mapped
// sampling with one density for sample and evalRay, the turn of the matrix, the energy check
// and the rebuild that a cache flush asks for.
#include "lights/skydome_light.h"

#include <cmath>
#include <numbers>
#include <string>

#include "lights/light_fixture.h"
#include "lights/sphere_square.h"
#include "lights/uv_step_shader.h"

namespace kivrel::testing {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(SphereSquareTest, MapsTheSquareOntoTheSphereAndBack) {
  const KtVector pole = SquareToSphere(0.5f, 0.5f);
  EXPECT_EQ(pole.z, 1);
  for (const KtPoint2 c : {KtPoint2{0, 0}, KtPoint2{1, 0}, KtPoint2{0, 1}, KtPoint2{1, 1}})
    EXPECT_EQ(SquareToSphere(c.x, c.y).z, -1);
  for (float u = 0.01f; u < 1; u += 0.0625f)
    for (float v = 0.125f; v < 0.9f; v += 0.125f) {  // v on the quadrant boundaries too
      const KtVector d = SquareToSphere(u, v);
      EXPECT_NEAR(Length(d), 1, 1e-5);
      float uu, vv;
      SphereToSquare(d, &uu, &vv);
      EXPECT_NEAR(uu, u, 2e-5) << u << " " << v;
      EXPECT_NEAR(vv, v, 2e-5) << u << " " << v;
    }
  // A direction a little longer than 1, and one whose angle rounds to 2 pi, stay inside.
  for (const KtVector d : {KtVector{0, 0, 1.0000002f}, KtVector{1, -1e-9f, 0}, KtVector{0, 0, -1.0000002f}}) {
    float u, v;
    SphereToSquare(d, &u, &v);
    EXPECT_TRUE(u >= 0 && u <= 1 && v >= 0 && v <= 1) << u << " " << v;
  }
}

class SkydomeLightTest : public LightTest {
 protected:
  void SetUp() override {
    LightTest::SetUp();
    InstallUvStep();
  }
  static void Reupdate(KtNode* light) {
    light->state.store(uint8_t(NodeState::kInitialized), std::memory_order_release);
    UpdateNode(light);
  }
  // A white Lambertian point facing n under the sky: E / pi over n x n strata. The midpoints
  // of the strata integrate the cosine of a uniform sky to within (1/2n)^2.
  double LambertPixel(const KtNode* light, KtVector normal = {0, 0, 1}, int n = 64) {
    double sum = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const Sampled s = PrepareAndSample(light, At({0, 0, 0}, normal), {(i + 0.5f) / n, (j + 0.5f) / n});
        if (s.ok) sum += s.radiance.r * std::fmax(0.0f, Dot(s.dir, normal)) / s.density;
      }
    return sum / (double(n) * n) / kPi;
  }
  static bool EvalRay(const KtNode* light, KtVector dir, KtRGB* radiance, float* density) {
    KtRay ray{};
    ray.dir = dir;
    float distance = 0;
    const bool ok = LightMethodsOf(light)->evalRay(light, 0, nullptr, &ray, radiance, &distance, density);
    EXPECT_EQ(distance, 1e12f);
    return ok;
  }
  static int DoneLines(const char* energy) {
    int n = 0;
    for (const LoggedLine& l : CapturedLines())
      n += l.text.find("importance map done in") != std::string::npos &&
           l.text.find(energy) != std::string::npos;
    return n;
  }
};

TEST_F(SkydomeLightTest, ConstantSkyIsSampledUniformlyAboveTheSurface) {
  const KtNode* l = Light("skydome_light { name l intensity 2 color 1 0.5 0.25 samples 8 }");
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(Head(l)->light_flags & LIGHT_NO_DECAY);
  for (float a = 0.05f; a < 1; a += 0.1f)
    for (float b = 0.05f; b < 1; b += 0.1f) {
      KtShaderGlobals* sg = At({0, 0, 0});
      const Sampled s = PrepareAndSample(l, sg, {a, b});
      if (!s.ok) continue;
      EXPECT_GT(s.dir.z, 0);
      EXPECT_FLOAT_EQ(s.density, 0.07957747f);
      EXPECT_FLOAT_EQ(s.radiance.g, 1);
      EXPECT_EQ(s.distance, 1e12f);
      sg->context_kind = KI_CTX_RAY;  // a context without a surface keeps every direction
      EXPECT_TRUE(PrepareAndSample(l, sg, {a, 1 - b}).ok);
    }
  KtRGB radiance;
  float density;
  EXPECT_TRUE(EvalRay(l, {0, 0, -1}, &radiance, &density));
  EXPECT_FLOAT_EQ(density, 0.07957747f);
  EXPECT_FLOAT_EQ(radiance.r, 2);
  EXPECT_NEAR(LambertPixel(Light("skydome_light { name w }", "w")), 1, 1e-3);
  // Resolution 0 turns off even a constant sky.
  EXPECT_FALSE(PrepareAndSample(Light("skydome_light { name z resolution 0 }", "z"), At({0, 0, 0})).ok);
}

// A latlong picture white above the horizon of its own y axis: half the sky, so half the
// light; turned so that its white half is overhead, all of it.
TEST_F(SkydomeLightTest, MappedSkyLightsByItsPictureAndFollowsItsMatrix) {
  ASSERT_TRUE(LoadText("uv_step { name upper axis 1 edge 0.5 }"));
  const KtNode* l = Light("skydome_light { name l color upper format latlong resolution 128 samples 8 }");
  ASSERT_NE(l, nullptr);
  EXPECT_NEAR(LambertPixel(l), 0.5, 5e-3);
  EXPECT_EQ(DoneLines("average energy 0.500000"), 1);
  const KtNode* turned = Light(
      "skydome_light { name t color upper format latlong resolution 128 samples 8 "
      "matrix 1 1 MATRIX 1 0 0 0 0 0 1 0 0 -1 0 0 0 0 2 1 }",
      "t");
  EXPECT_NEAR(LambertPixel(turned), 1, 5e-3);
  // Sample and evalRay agree on the density of each direction, through the turn.
  for (float a = 0.1f; a < 1; a += 0.2f)
    for (float b = 0.1f; b < 1; b += 0.2f) {
      KtShaderGlobals* sg = At({0, 0, 0});
      sg->context_kind = KI_CTX_RAY;
      const Sampled s = PrepareAndSample(turned, sg, {a, b});
      ASSERT_TRUE(s.ok);
      EXPECT_GT(s.dir.z, -1e-3f);  // only the white half is ever drawn
      KtRGB radiance;
      float density;
      ASSERT_TRUE(EvalRay(turned, s.dir, &radiance, &density));
      EXPECT_NEAR(density, s.density, 1e-3 * s.density);
      EXPECT_EQ(radiance.r, s.radiance.r);
    }
}

TEST_F(SkydomeLightTest, BlackSkyDisablesItselfUntilItsPictureChanges) {
  ASSERT_TRUE(LoadText("uv_step { name black high 0 0 0 } uv_step { name white edge -1 }"));
  KtNode* l = Light("skydome_light { name l color black resolution 16 }");
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(PrepareAndSample(l, At({0, 0, 0})).ok);
  EXPECT_FALSE(PrepareAndSample(l, At({0, 0, 0})).ok);
  EXPECT_EQ(Warnings("[skydome_light] disabling light due to null energy"), 1);
  Reupdate(l);
  EXPECT_FALSE(PrepareAndSample(l, At({0, 0, 0})).ok);
  EXPECT_EQ(Warnings("[skydome_light] disabling light due to null energy"), 1);
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("white"), "color", l));
  Reupdate(l);
  EXPECT_NEAR(LambertPixel(l), 1, 2e-3);
}

TEST_F(SkydomeLightTest, CacheFlushRebuildsTheMapAtTheNextRender) {
  ASSERT_TRUE(LoadText("uv_step { name upper axis 1 edge 0.5 }"));
  KtNode* l = Light("skydome_light { name l color upper format latlong resolution 16 }");
  EXPECT_TRUE(PrepareAndSample(l, At({0, 0, 0}), {0.3f, 0.3f}).ok);
  Reupdate(l);
  EXPECT_TRUE(PrepareAndSample(l, At({0, 0, 0}), {0.3f, 0.3f}).ok);
  EXPECT_EQ(DoneLines("average energy"), 1);  // kept across updates
  ASSERT_TRUE(KiUniverseCacheFlush(KI_CACHE_SKYDOME));
  Reupdate(l);
  EXPECT_FALSE(LightLocalOf<SkydomeLocal>(l)->map.allocated.load());
  EXPECT_NEAR(LambertPixel(l, {0, 0, 1}, 8), 0.5, 0.05);
  EXPECT_EQ(DoneLines("average energy"), 2);
}

}  // namespace
}  // namespace kivrel::testing
