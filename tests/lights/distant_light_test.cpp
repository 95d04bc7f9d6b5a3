// The distant light at shading points: the delta direction, the sampled disc and its horizon.
#include <cmath>
#include <numbers>

#include "lights/light_fixture.h"
#include "math/vector.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

class DistantLightTest : public LightTest {};

TEST_F(DistantLightTest, WithoutAngleItIsOneDirectionWithoutDecay) {
  const KtNode* l = Light("distant_light { name l intensity 3 exposure -1 color 1 0.5 0 samples 4 }");
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(Head(l)->light_flags & (LIGHT_NO_DECAY | LIGHT_AREA_SAMPLED));
  // With no angle there is one direction to sample, so the four samples asked for come down to
  // one.
  EXPECT_EQ(Head(l)->sample_count, 1);
  const Sampled s = PrepareAndSample(l, At({5, -3, 7}));
  ASSERT_TRUE(s.ok);
  // Intensity times two to the exposure is 3 * 0.5 = 1.5, which the colour turns into 1.5 and
  // 0.75, both exact in float.
  EXPECT_EQ(s.radiance.r, 1.5f);
  EXPECT_EQ(s.radiance.g, 0.75f);
  EXPECT_EQ(s.density, 1);
  EXPECT_EQ(s.distance, 1e12f);
  EXPECT_EQ(s.dir.z, 1);
  KtRay ray{};
  ray.dir = {0, 0, 1};
  KtRGB radiance;
  float distance, density;
  // Even a ray straight along the light misses, as a delta direction has no extent to hit. The
  // outputs are uninitialised here and are not read.
  EXPECT_FALSE(Methods(l)->evalRay(l, 0, nullptr, &ray, &radiance, &distance, &density));
}

TEST_F(DistantLightTest, HorizonFollowsTheHalfAngle) {
  const KtNode* l = Light("distant_light { name l angle 10 }");
  ASSERT_NE(l, nullptr);
  void* data = nullptr;
  EXPECT_FALSE(Methods(l)->prepare(l, At({0, 0, 0}, {0, 0, -1}), &data));
  // The normal leans 94 degrees from the light's axis; a half angle of 5 brings the nearest edge
  // to 89, just above the horizon.
  const float t = 94 * kPi / 180;  // the disc's edge, 5 degrees across, is still above
  EXPECT_TRUE(Methods(l)->prepare(l, At({0, 0, 0}, {std::sin(t), 0, std::cos(t)}), &data));
  EXPECT_EQ(data, nullptr);
}

// A small sun with normalize on lights a facing surface as a sun without an angle does.
TEST_F(DistantLightTest, SampledDiscKeepsTheIrradianceOfAPoint) {
  const KtNode* l = Light("distant_light { name l angle 0.53 samples 4 }");
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(Head(l)->light_flags & LIGHT_AREA_SAMPLED);
  KtShaderGlobals* sg = At({0, 0, 0});
  double e = 0;
  const int n = 16;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const Sampled s = PrepareAndSample(l, sg, {(i + 0.5f) / n, (j + 0.5f) / n});
      ASSERT_TRUE(s.ok);
      // The half angle is 0.265 degrees, so 1 - cos reaches about 1.07e-5 at the rim.
      EXPECT_NEAR(1 - s.dir.z, 0, 1.2e-5);
      KtRay ray{};
      ray.dir = s.dir;
      KtRGB radiance;
      float distance, density;
      ASSERT_TRUE(Methods(l)->evalRay(l, 0, nullptr, &ray, &radiance, &distance, &density));
      EXPECT_EQ(radiance.r, s.radiance.r);
      EXPECT_EQ(density, s.density);
      // Radiance times cosine over density, averaged over the 256 cell centres, estimates the
      // irradiance.
      e += s.radiance.r * s.dir.z / s.density;
    }
  EXPECT_NEAR(e / (n * n), 1, 1e-4);
}

TEST_F(DistantLightTest, OnlyTheFirstMatrixKeyCounts) {
  // The first key is the identity, the second turns the z axis onto the x axis. Using or blending
  // in the second would pull dir.z below 1.
  const KtNode* l = Light(
      "distant_light { name l matrix 1 2 MATRIX 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1  0 0 1 0 0 1 0 0 -1 0 0 0 0 "
      "0 0 1 }");
  ASSERT_NE(l, nullptr);
  const Sampled s = PrepareAndSample(l, At({0, 0, 0}), {0, 0});
  EXPECT_EQ(s.dir.z, 1);
}

}  // namespace
}  // namespace kivrel::testing
