// The spot light's beam at shading points: cone edge, penumbra, cosine falloff, ellipse, lens,
// the projection that filters read, its MIS half, its keys and its box.
#include <cmath>
#include <numbers>
#include <string>

#include "lights/light_fixture.h"
#include "math/vector.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDeg = kPi / 180;

class SpotLightTest : public LightTest {
 protected:
  // The unoccluded radiance times d² at distance 1 from a spot at the origin aiming down -z, at
  // the angle (degrees) from its axis in the plane given by (cos phi, sin phi); 0 unlit.
  float Beam(const KtNode* l, float degrees, float phi = 0) {
    const float t = degrees * kDeg;
    const KtPoint p = {std::sin(t) * std::cos(phi), std::sin(t) * std::sin(phi), -std::cos(t)};
    const Sampled s = PrepareAndSample(l, At(p, Normalize(KtVector{0, 0, 0} - p)));
    return s.ok ? s.radiance.r * s.distance * s.distance : 0.0f;
  }
};

TEST_F(SpotLightTest, BeamFalloffMatchesItsClosedForms) {
  const struct {
    const char* params;
    float degrees;
    float expected;
  } kCases[] = {
      {"", 30, 1},  // default cone of 65 degrees
      {"", 33, 0},
      {"penumbra_angle 10", 22.5f, 1},
      {"penumbra_angle 10", 27.5f, 0.5f},
      {"penumbra_angle 10", 32.49f, 0},
      {"cosine_power 1", 0, 1},
      {"cosine_power 1", 16.25f, std::cos(kPi / 4)},
      {"cosine_power 2", 16.25f, 0.5f},
      {"cone_angle 200", 89, 1},  // taken as 179.9999 degrees: never wider than a half-space
      {"cone_angle 200", 95, 0},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string name = "s" + std::to_string(n++);
    const KtNode* l = Light("spot_light { name " + name + " " + c.params + " }", name.c_str());
    ASSERT_NE(l, nullptr) << c.params;
    EXPECT_NEAR(Beam(l, c.degrees), c.expected, 2e-3) << c.params << " at " << c.degrees;
  }
}

TEST_F(SpotLightTest, AspectRatioAndItsInverseGiveOneEllipse) {
  const KtNode* wide = Light("spot_light { name w aspect_ratio 2 }", "w");
  const KtNode* narrow = Light("spot_light { name n aspect_ratio 0.5 }", "n");
  for (const float phi : {0.0f, kPi / 2, 1.0f})
    for (const float deg : {10.0f, 20.0f, 30.0f}) EXPECT_EQ(Beam(wide, deg, phi), Beam(narrow, deg, phi));
  EXPECT_EQ(Beam(wide, 30, 0), 1);        // along the long axis the cone is whole
  EXPECT_EQ(Beam(wide, 30, kPi / 2), 0);  // across it, halved
  // An aspect ratio of 0 has no cone: no light rather than a division by zero.
  const KtNode* flat = Light("spot_light { name f aspect_ratio 0 }", "f");
  EXPECT_EQ(Beam(flat, 0), 0);
}

TEST_F(SpotLightTest, FiltersSeeTheCentreOfTheProjectionOnTheAxis) {
  const KtNode* l = Light("spot_light { name l position 0 0 2 look_at 0 0 0 }");
  void* data = nullptr;
  ASSERT_TRUE(PrepareAndSample(l, At({0, 0, 0}), {0, 0}, &data).ok);
  auto* proj = static_cast<const SpotProjection*>(data);
  EXPECT_EQ(proj->x, 0);
  EXPECT_EQ(proj->y, 0);
  ASSERT_TRUE(PrepareAndSample(l, At({0.5f, 0.25f, 0}), {0, 0}, &data).ok);
  proj = static_cast<const SpotProjection*>(data);
  const float k = std::tan(32.5f * kDeg);
  EXPECT_NEAR(proj->x, 0.25f / k, 1e-5);  // right is +x, up is +y seen down the axis
  EXPECT_NEAR(proj->y, 0.125f / k, 1e-5);
}

TEST_F(SpotLightTest, LensMovesTheApexBehindTheLightAndDistancesEndAtTheLens) {
  const KtNode* l = Light("spot_light { name l position 0 0 2 look_at 0 0 0 lens_radius 1 cone_angle 90 }");
  ASSERT_NE(l, nullptr);
  Sampled s = PrepareAndSample(l, At({0, 0, 0}));
  ASSERT_TRUE(s.ok);
  EXPECT_FLOAT_EQ(s.distance, 2);                          // to the lens plane at z = 2
  EXPECT_FLOAT_EQ(s.radiance.r, 1.0f / 9);                 // falloff from the apex at z = 3
  EXPECT_FALSE(PrepareAndSample(l, At({0, 0, 2.5f})).ok);  // between the apex and the lens
  // The box holds the whole lens, however the beam is tilted.
  EXPECT_LE(Head(l)->influence_box.max.z, 4.0f + 1e-3f);
  EXPECT_LE(Head(l)->influence_box.min.x, -1);
  EXPECT_GE(Head(l)->influence_box.max.x, 1);
}

TEST_F(SpotLightTest, EvalRayCarriesTheFalloffAndEndsAtTheLens) {
  const KtNode* l = Light(
      "spot_light { name l position 0 0 2 look_at 0 0 0 radius 0.5 lens_radius 0.5 penumbra_angle 10 "
      "cone_angle 40 }");
  ASSERT_NE(l, nullptr);
  // The point is 14.9 degrees off the axis seen from the apex: inside the penumbra.
  const KtPoint apex = {0, 0, 2 + 0.5f / std::tan(20 * kDeg)};
  const KtPoint at = {0.9f, 0, 0};
  KtShaderGlobals* sg = At(at);
  void* data = nullptr;
  const Sampled s = PrepareAndSample(l, sg, {0.2f, 0.7f}, &data);
  ASSERT_TRUE(s.ok);
  const KtVector to_apex = apex - at;
  const float d = Length(to_apex);
  const KtVector w = to_apex / d;
  const float lens = (apex.z - 2) / w.z;
  EXPECT_NEAR(s.distance, d - lens, 1e-4);
  KtRay ray{};
  ray.origin = at;
  ray.dir = s.dir;
  KtRGB radiance;
  float distance = 0, density = 0;
  ASSERT_TRUE(Methods(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density));
  // The ray's radiance is the sample's with the distance measured along the ray, falloff and
  // all; and it ends at the lens plane as the sample does.
  const float c = Dot(w, s.dir);
  EXPECT_NEAR(radiance.r, s.radiance.r * c * c, 1e-6);
  EXPECT_NEAR(distance, d / c - lens, 1e-4);
  EXPECT_FLOAT_EQ(density, s.density);
}

TEST_F(SpotLightTest, DisagreeingKeysLeaveItDarkAndSayWhy) {
  const KtNode* l = Light("spot_light { name l position 1 2 POINT 0 0 2 1 0 2 }");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Head(l)->light_kind, kLightSpot);
  EXPECT_FALSE(Head(l)->light_flags & LIGHT_ENABLED);
  EXPECT_EQ(Errors("l: position, look_at and up must have the same number of motion keys"), 1);
  void* data = nullptr;
  EXPECT_FALSE(Methods(l)->prepare(l, At({0, 0, 0}), &data));
}

TEST_F(SpotLightTest, UpAlongTheAxisIsReplacedWithWarnings) {
  const KtNode* l = Light("spot_light { name l position 0 0 0 look_at 0 1 0 }");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Warnings("l: bad UP vector, will use a random vector instead"), 1);
  int replaced = 0;
  for (const LoggedLine& line : CapturedLines())
    replaced += line.text.rfind("l: bad UP vector using ", 0) == 0;
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(Beam(l, 0), 0);  // the beam now points up +y, away from the test points
}

TEST_F(SpotLightTest, MovingSpotFollowsItsKeys) {
  const KtNode* l = Light(
      "spot_light { name l position 1 2 POINT 0 0 2 4 0 2 look_at 1 2 POINT 0 0 0 4 0 0 up 1 2 VECTOR 0 1 0 "
      "0 1 0 }");
  ASSERT_NE(l, nullptr);
  const Sampled s = PrepareAndSample(l, At({2, 0, 0}, {0, 0, 1}, 0.5f));
  ASSERT_TRUE(s.ok);
  EXPECT_NEAR(s.dir.z, 1, 1e-6);
  EXPECT_FLOAT_EQ(s.radiance.r, 0.25f);
}

TEST_F(SpotLightTest, VolumeSpanIsTheBeamWithinTheReach) {
  KiNodeSetFlt(KiUniverseGetOptions(), "low_light_threshold", 0.01f);
  const KtNode* l = Light("spot_light { name l position 0 0 0 look_at 0 0 -1 cone_angle 90 }");
  ASSERT_NE(l, nullptr);
  EXPECT_FLOAT_EQ(Head(l)->reach_squared, 100);
  float t0, t1;
  KtPoint p;
  const KtPoint across = {-5, 0, -2};  // crosses the beam between x = -2 and x = 2
  const KtVector dx = {1, 0, 0};
  ASSERT_TRUE(Methods(l)->volumeSegment(l, 0, &across, &dx, &t0, &t1, &p, 100, 0));
  EXPECT_NEAR(t0, 3, 1e-4);
  EXPECT_NEAR(t1, 7, 1e-4);
  const KtPoint inside = {0, 0, -1};
  const KtVector down = Normalize(KtVector{0.1f, 0, -1});  // never leaves the beam
  ASSERT_TRUE(Methods(l)->volumeSegment(l, 0, &inside, &down, &t0, &t1, &p, 100, 0));
  EXPECT_EQ(t0, 0);
  EXPECT_NEAR(t1, 9.00446f, 1e-3);  // up to the reach
  const KtPoint behind = {-5, 0, 2};
  EXPECT_FALSE(Methods(l)->volumeSegment(l, 0, &behind, &dx, &t0, &t1, &p, 100, 0));
}

}  // namespace
}  // namespace kivrel::testing
