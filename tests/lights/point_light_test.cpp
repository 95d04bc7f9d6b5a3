// The point light's methods at a shading point: delta and sphere samples, the MIS half, the
// volume span, motion, and the points it must refuse.
#include <cmath>
#include <numbers>

#include "lights/light_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

class PointLightTest : public LightTest {};

// Exposure doubles the intensity per stop, so 10 at exposure 1 is 20 in red, and 20 / 2^2 = 5
// arrives from 2 units away; green and blue scale by 0.5 and 0.25.
TEST_F(PointLightTest, DeltaLightFallsOffWithTheSquaredDistance) {
  const KtNode* l =
      Light("point_light { name l position 0 0 2 intensity 10 exposure 1 color 1 0.5 0.25 samples 4 }");
  ASSERT_NE(l, nullptr);
  // With no radius, one direction covers the light, so the requested 4 samples drop to 1.
  EXPECT_EQ(Head(l)->sample_count, 1);
  const Sampled s = PrepareAndSample(l, At({0, 0, 0}));
  ASSERT_TRUE(s.ok);
  EXPECT_FLOAT_EQ(s.radiance.r, 20.0f / 4);
  EXPECT_FLOAT_EQ(s.radiance.g, 10.0f / 4);
  EXPECT_FLOAT_EQ(s.radiance.b, 5.0f / 4);
  EXPECT_FLOAT_EQ(s.distance, 2);
  EXPECT_EQ(s.density, 1);
  EXPECT_FLOAT_EQ(s.dir.z, 1);
}

TEST_F(PointLightTest, SphereSamplesLieInsideItsConeWithItsDensity) {
  const KtNode* l = Light("point_light { name l position 0 0 2 intensity 10 radius 1 samples 3 }");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Head(l)->sample_count, 3);
  EXPECT_TRUE(Head(l)->light_flags & LIGHT_AREA_SAMPLED);
  // Seen from 2 units away, a sphere of radius 1 has a cone with sin^2 = 1/4 and cosine
  // sqrt(0.75), so omc is about 0.134 and the solid angle about 0.842.
  const float omc = 1 - std::sqrt(0.75f), area = 2 * kPi * omc;
  for (const KtPoint2 pair : {KtPoint2{0, 0}, KtPoint2{0.999f, 0.3f}, KtPoint2{0.5f, 0.8f}}) {
    const Sampled s = PrepareAndSample(l, At({0, 0, 0}), pair);
    ASSERT_TRUE(s.ok);
    // The first sample number runs linearly in 1 - cos, which makes the directions uniform in
    // solid angle: 0 gives the axis, and values near 1 approach the rim.
    EXPECT_NEAR(1 - s.dir.z, omc * pair.x, 1e-5);
    EXPECT_NEAR(s.dir.x * s.dir.x + s.dir.y * s.dir.y + s.dir.z * s.dir.z, 1, 2e-3);
    EXPECT_FLOAT_EQ(s.density, 1 / area);
    // Dividing by the solid angle cancels against the density: radiance / density is 10 / 4, what
    // a light without radius would give.
    EXPECT_FLOAT_EQ(s.radiance.r, 10 / (area * 4));
  }
}

TEST_F(PointLightTest, EvalRayMatchesTheSampleAndMissesOutsideTheSphere) {
  const KtNode* l = Light("point_light { name l position 0 0 2 intensity 10 radius 1 }");
  ASSERT_NE(l, nullptr);
  KtShaderGlobals* sg = At({0, 0, 0});
  void* data = nullptr;
  // The state that prepare leaves in data is kept, because evalRay below reads the same cone from
  // it.
  const Sampled s = PrepareAndSample(l, sg, {0.3f, 0.6f}, &data);
  ASSERT_TRUE(s.ok);
  KtRay ray{};
  ray.origin = {0, 0, 0};
  ray.dir = s.dir;
  KtRGB radiance;
  float distance = 0, density = 0;
  ASSERT_TRUE(Methods(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density));
  EXPECT_FLOAT_EQ(density, s.density);
  EXPECT_FLOAT_EQ(distance, 2 / s.dir.z);  // measured to the centre, as the sample's distance
  // Its cosine to the axis is 0.6, below the cone's limit of about 0.866.
  ray.dir = {0.8f, 0, 0.6f};               // outside the cone
  EXPECT_FALSE(Methods(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density));
}

TEST_F(PointLightTest, RefusesPointsItCannotLight) {
  const KtNode* l = Light("point_light { name l position 0 0 -2 radius 1 }");
  ASSERT_NE(l, nullptr);
  void* data = nullptr;
  EXPECT_FALSE(Methods(l)->prepare(l, At({0, 0, 0}), &data));  // 2 behind the normal, radius 1
  // Radius 3 brings the sphere 1 unit above the surface, so it can light the point even though its
  // centre is behind and the point lies inside it.
  const KtNode* big = Light("point_light { name big position 0 0 -2 radius 3 }", "big");
  EXPECT_TRUE(Methods(big)->prepare(big, At({0, 0, 0}), &data));
  // At the light itself there is no direction: no sample rather than a NaN.
  EXPECT_FALSE(Methods(big)->prepare(big, At({0, 0, -2}), &data));
}

// Here 1 - cos is about 5e-9, which single precision rounds away, so a cone density would divide
// by zero. The light gives 1 / 100^2 = 1e-4 with density 1 and no MIS instead.
TEST_F(PointLightTest, TinySphereIsLitAsAPoint) {
  const KtNode* l = Light("point_light { name l position 0 0 100 radius 0.01 samples 2 }");
  ASSERT_NE(l, nullptr);
  KtShaderGlobals* sg = At({0, 0, 0});
  const Sampled s = PrepareAndSample(l, sg);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sg->hit_data->light_loop.current.mis, 0);
  EXPECT_EQ(s.density, 1);
  EXPECT_FLOAT_EQ(s.radiance.r, 1e-4f);
}

TEST_F(PointLightTest, MovesOverItsOwnKeys) {
  const KtNode* l = Light("point_light { name l position 1 2 POINT 0 0 2 4 0 2 }");
  ASSERT_NE(l, nullptr);
  // Halfway between the keys the light is at x = 2, straight above the point.
  EXPECT_FLOAT_EQ(PrepareAndSample(l, At({2, 0, 0}, {0, 0, 1}, 0.5f)).dir.z, 1);
  const Sampled end = PrepareAndSample(l, At({4, 0, 0}, {0, 0, 1}, 1.0f));
  EXPECT_NEAR(end.dir.z, 1, 1e-5);
}

TEST_F(PointLightTest, VolumeSpanIsTheReachSphere) {
  // The threshold is set first because the reach is already worked out when Light returns: 10 /
  // 0.1 = 100, a radius of 10.
  KiNodeSetFlt(KiUniverseGetOptions(), "low_light_threshold", 0.1f);
  const KtNode* l = Light("point_light { name l position 0 0 0 intensity 10 }");
  ASSERT_NE(l, nullptr);
  EXPECT_FLOAT_EQ(Head(l)->reach_squared, 100);
  const KtPoint o = {0, 0, 0};
  const KtVector d = {1, 0, 0};
  float t0 = -1, t1 = -1;
  KtPoint p;
  ASSERT_TRUE(Methods(l)->volumeSegment(l, 0, &o, &d, &t0, &t1, &p, 50, 0));
  EXPECT_EQ(t0, 0);
  EXPECT_FLOAT_EQ(t1, 10);
  // From x = 20 heading along +x, the whole sphere lies behind the origin.
  const KtPoint far = {20, 0, 0};
  EXPECT_FALSE(Methods(l)->volumeSegment(l, 0, &far, &d, &t0, &t1, &p, 50, 0));
}

}  // namespace
}  // namespace kivrel::testing
