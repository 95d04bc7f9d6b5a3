// physical_sky: black below the horizon, the sun's symmetry, the sky's colour, the sun disc's
// size and radiance, the parameter clamps and the frame; black with one error when the
// library was built without the sky tables.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/node_jobs.h"
#include "shaders/sky_model.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265f;

class PhysicalSkyTest : public ShadingTest {
 protected:
  void SetUp() override {
    ShadingTest::SetUp();
    if (!SkyModelTables()) GTEST_SKIP() << SkyModelMissing();
  }
  KtRGBA Eval(KtNode* sky, KtVector dir, uint16_t ray_type = KI_RAY_CAMERA) {
    UpdateNode(sky);
    KtShaderGlobals* sg = Context();
    sg->ray_type = ray_type;
    sg->ray_dir = dir;
    sg->out.RGBA = {7, 7, 7, 7};
    KiShaderEvaluate(sky, sg);
    const KtRGBA out = sg->out.RGBA;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
    return out;
  }
  static KtNode* Sky(float elevation, float azimuth) {
    KtNode* sky = KiNode("physical_sky");
    KiNodeSetFlt(sky, "elevation", elevation);
    KiNodeSetFlt(sky, "azimuth", azimuth);
    return sky;
  }
  // The direction at an elevation and azimuth in degrees, in the default frame.
  static KtVector Dir(float elevation, float azimuth) {
    const float e = elevation * kPi / 180, a = azimuth * kPi / 180;
    return {std::cos(e) * std::cos(a), std::sin(e), std::cos(e) * std::sin(a)};
  }
};

void ExpectSame(const KtRGBA& a, const KtRGBA& b, float rel, const char* what) {
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(a[i], b[i], rel * std::fabs(b[i]) + 1e-12f) << what << " channel " << i;
}

TEST_F(PhysicalSkyTest, BlackBelowTheHorizonWhateverTheSun) {
  for (float elevation : {-10.0f, 0.0f, 45.0f, 90.0f}) {
    KtNode* sky = Sky(elevation, 90);
    for (KtVector d : {KtVector{0, -1, 0}, Dir(-1, 90), Dir(-45, 0)}) {
      const KtRGBA out = Eval(sky, d);
      EXPECT_EQ(out.r, 0);
      EXPECT_EQ(out.g, 0);
      EXPECT_EQ(out.b, 0);
      EXPECT_EQ(out.a, 1);
    }
    const KtRGBA above = Eval(sky, Dir(30, 0));
    EXPECT_GT(above.g, 0) << elevation;
    EXPECT_TRUE(std::isfinite(above.r));
  }
}

TEST_F(PhysicalSkyTest, SymmetricAboutTheSunsAzimuthAndBlueAtTheZenith) {
  KtNode* sky = Sky(30, 40);
  for (float offset : {10.0f, 60.0f, 150.0f})
    for (float elevation : {5.0f, 40.0f})
      ExpectSame(Eval(sky, Dir(elevation, 40 + offset)), Eval(sky, Dir(elevation, 40 - offset)), 1e-4f,
                 "mirror");
  const KtRGBA zenith = Eval(sky, {0, 1, 0});
  EXPECT_GT(zenith.b, zenith.r);
  // The sky brightens toward the sun.
  EXPECT_GT(Eval(sky, Dir(30, 45)).g, Eval(sky, Dir(30, 220)).g);
}

// With the disc at twice the diameter: a direction at 1.5 model radii from the centre is in
// the disc, and the sun's own share at its centre is a quarter of the default's.
TEST_F(PhysicalSkyTest, SunSizeScalesRadiusAndRadiance) {
  const float r0 = kSkySolarRadius;
  const KtVector centre = Dir(45, 90);
  const KtVector rim = Dir(45 + 1.5f * r0 * 180 / kPi, 90);
  auto sun_share = [&](float size, KtVector d) {
    KtNode* with = Sky(45, 90);
    KiNodeSetFlt(with, "sun_size", size);
    KtNode* without = Sky(45, 90);
    KiNodeSetBool(without, "enable_sun", false);
    return Eval(with, d).g - Eval(without, d).g;
  };
  const float base = sun_share(0.51f, centre);
  EXPECT_GT(base, 100 * Eval(Sky(45, 90), Dir(20, 270)).g);
  EXPECT_NEAR(sun_share(1.02f, centre), 0.25f * base, 1e-3f * base);
  EXPECT_EQ(sun_share(0.51f, rim), 0);
  EXPECT_GT(sun_share(1.02f, rim), 0.1f * base);
  EXPECT_EQ(sun_share(0, centre), 0);  // no disc at all
}

TEST_F(PhysicalSkyTest, DiffuseAndGlossyRaysLeaveTheOutput) {
  KtNode* sky = Sky(45, 90);
  for (uint16_t type : {KI_RAY_DIFFUSE, KI_RAY_GLOSSY}) {
    const KtRGBA out = Eval(sky, {0, 1, 0}, type);
    EXPECT_EQ(out.r, 7);
    EXPECT_EQ(out.a, 7);
  }
  EXPECT_NE(Eval(sky, {0, 1, 0}, KI_RAY_REFLECTION).r, 7);
}

// Parameters outside their range act as the nearest limit: the sun below the horizon sits on
// it and turbidity stays within 1 to 10; intensity and the tints scale.
TEST_F(PhysicalSkyTest, ParametersClampAndScale) {
  const KtVector d = Dir(20, 60);
  ExpectSame(Eval(Sky(-10, 90), d), Eval(Sky(0, 90), d), 1e-6f, "elevation");
  const struct { float given, acts_as; } kTurbidity[] = {{0.5f, 1}, {12, 10}};
  for (const auto& t : kTurbidity) {
    KtNode* a = Sky(45, 90);
    KiNodeSetFlt(a, "turbidity", t.given);
    KtNode* b = Sky(45, 90);
    KiNodeSetFlt(b, "turbidity", t.acts_as);
    ExpectSame(Eval(a, d), Eval(b, d), 1e-6f, "turbidity");
  }
  KtNode* plain = Sky(45, 90);
  KtNode* scaled = Sky(45, 90);
  KiNodeSetFlt(scaled, "intensity", 2);
  KiNodeSetRGB(scaled, "sky_tint", 1, 0.5f, 0);
  const KtRGBA p = Eval(plain, d), s = Eval(scaled, d);
  EXPECT_NEAR(s.r, 2 * p.r, 1e-5f * p.r);
  EXPECT_NEAR(s.g, p.g, 1e-5f * p.g);
  EXPECT_EQ(s.b, 0);
}

// A frame whose zenith is world +z: the sky seen there is the default sky's, for a sun given
// by angles and for a sun direction taken into the frame.
TEST_F(PhysicalSkyTest, CustomFrameTurnsSkyAndSunDirection) {
  auto framed = [](KtNode* sky) {
    KiNodeSetVec(sky, "Y", 0, 0, 1);
    KiNodeSetVec(sky, "Z", 0, -1, 0);
    return sky;
  };
  KtNode* plain = Sky(30, 90);
  KtNode* turned = framed(Sky(30, 90));
  for (KtVector d : {Dir(60, 90), Dir(10, 200)}) {
    const KtVector world = {d.x, -d.z, d.y};  // (d.x, d.y, d.z) = (w·X, w·Y, w·Z)
    ExpectSame(Eval(turned, world), Eval(plain, d), 1e-5f, "angles");
  }
  const KtVector sun = Dir(30, 90);
  KtNode* by_dir = framed(KiNode("physical_sky"));
  KiNodeSetBool(by_dir, "use_degrees", false);
  KiNodeSetVec(by_dir, "sun_direction", -sun.x, sun.z, -sun.y);  // sunlight travels away from it
  const KtVector d = Dir(50, 120);
  ExpectSame(Eval(by_dir, {d.x, -d.z, d.y}), Eval(plain, d), 1e-4f, "sun_direction");
  // Axes that take the view direction to zero: black.
  KtNode* flat = Sky(30, 90);
  for (const char* axis : {"X", "Y", "Z"}) KiNodeSetVec(flat, axis, 0, 0, 0);
  EXPECT_EQ(Eval(flat, d).g, 0);
}

class PhysicalSkyWithoutTables : public ShadingTest {};

TEST_F(PhysicalSkyWithoutTables, LogsOneErrorAndGivesBlack) {
  if (SkyModelTables()) GTEST_SKIP() << "this build has the sky tables";
  KtNode* sky = KiNode("physical_sky");
  KiNodeSetStr(sky, "name", "daylight");
  UpdateNode(sky);
  EXPECT_EQ(Errors(std::string("[physical_sky] daylight: ") + SkyModelMissing() + "; the sky is black"), 1);
  EXPECT_EQ(LineCount(), 1u);
  KtShaderGlobals* sg = Context();
  sg->ray_dir = {0, 1, 0};
  KiShaderEvaluate(sky, sg);
  EXPECT_EQ(sg->out.RGBA.g, 0);
  EXPECT_EQ(sg->out.RGBA.a, 1);
}

}  // namespace
}  // namespace kivrel::testing
