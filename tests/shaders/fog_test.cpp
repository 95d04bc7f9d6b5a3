// fog as the atmosphere of single ray segments: its transmittance against the closed form of
// the optical depth through an exponential height profile, and the colour it adds.
#include <cmath>

#include "scene/options.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class FogTest : public ShadingTest {
 protected:
  // The attenuation and added colour of one segment through the fog.
  void Segment(KtPoint origin, KtVector dir, double length, KtRGB* opacity, KtRGB* added) {
    KtRay ray{};
    ray.type = KI_RAY_CAMERA;
    ray.origin = origin;
    ray.dir = dir;
    ray.maxdist = length;
    KtShaderGlobals sg;
    ShaderGlobalsFromRay(&sg, &ray);
    float alpha = 0;
    ShadeAtmosphere(&sg, added, opacity, &alpha);
  }
};

// Optical depth of a segment through the density d e^(-y / h) that rises by dn per unit length.
double Tau(double d, double h, double y0, double dn, double L) {
  if (dn == 0) return d * L * std::exp(-y0 / h);
  return d * h / dn * (std::exp(-y0 / h) - std::exp(-(y0 + L * dn) / h));
}

TEST_F(FogTest, TransmittanceFollowsTheHeightProfile) {
  const double e = std::exp(1.0);
  // The fog of the defaults, with what a case changes.
  struct Fog {
    float distance = 0.02f, height = 5;
    KtPoint ground = {0, 0, 0};
    KtVector normal = {0, 0, 1};
  };
  const Fog kDefault, kTilted{0.02f, 5, {0, 0, 2}, {0, 0, 3}};
  const struct {
    const char* what;
    Fog fog;
    KtPoint origin;
    KtVector dir;
    double length;
    double T;
  } kCases[] = {
      {"level at height 5", kDefault, {0, 0, 5}, {1, 0, 0}, 10, 0.92907},
      {"level, closed form", kDefault, {3, -2, 5}, {0, 1, 0}, 10, std::exp(-0.02 * 10 / e)},
      {"vertical from the ground", kDefault, {0, 0, 0}, {0, 0, 1}, 10, 0.91717},
      {"descending stops at the ground",
       kDefault,
       {0, 0, 5},
       {0, 0, -1},
       100,
       std::exp(-Tau(0.02, 5, 5, -1, 5))},
      {"below the ground, pointing down", kDefault, {0, 0, -1}, {0, -0.6f, -0.8f}, 10, 1},
      {"below the ground, along it", kDefault, {0, 0, -1}, {1, 0, 0}, 10, 1},
      {"below the ground, rising", kDefault, {0, 0, -1}, {0, 0, 1}, 1, std::exp(-Tau(0.02, 5, -1, 1, 1))},
      {"tilted ground, unnormalised",
       kTilted,
       {0, 0, 7},
       {0.6f, 0, 0.8f},
       4,
       std::exp(-Tau(0.02, 5, 5, 0.8, 4))},
      {"no fog at distance 0", {0, 5}, {0, 0, 0}, {1, 0, 0}, 10, 1},
      {"uniform divides by distance", {10, 0}, {0, 0, 50}, {0, 0, 1}, 5, std::exp(-0.5)},
      {"uniform default is dense", {0.02f, -1}, {0, 0, 0}, {1, 0, 0}, 1, std::exp(-50.0)},
  };
  for (const auto& c : kCases) {
    KtNode* fog = KiNode("fog");
    KiNodeSetFlt(fog, "distance", c.fog.distance);
    KiNodeSetFlt(fog, "height", c.fog.height);
    KiNodeSetPnt(fog, "ground_point", c.fog.ground.x, c.fog.ground.y, c.fog.ground.z);
    KiNodeSetVec(fog, "ground_normal", c.fog.normal.x, c.fog.normal.y, c.fog.normal.z);
    g_options->atmosphere = fog;
    KtRGB opacity, added;
    Segment(c.origin, c.dir, c.length, &opacity, &added);
    // The atmosphere reads an opacity below 1e-4 as clear. The shader's fast exponential is
    // good to about 3e-5 for negative arguments.
    const double o = 1 - c.T < 1e-4 ? 0 : 1 - c.T;
    EXPECT_NEAR(opacity.r, o, 3e-5) << c.what;
    EXPECT_NEAR(opacity.b, o, 3e-5) << c.what;
    EXPECT_NEAR(added.g, o, 3e-5) << c.what << ": white fog adds what it takes";
  }
  g_options->atmosphere = nullptr;
}

// The colour comes in proportion to the loss only.
TEST_F(FogTest, ColourIsAddedInProportionToTheLoss) {
  KtNode* fog = KiNode("fog");
  KiNodeSetRGB(fog, "color", 1, 0.5f, 0);
  g_options->atmosphere = fog;
  KtRGB opacity, added;
  Segment({0, 0, 5}, {1, 0, 0}, 10, &opacity, &added);
  const double loss = 1 - 0.92907;
  EXPECT_NEAR(added.r, loss, 1e-5);
  EXPECT_NEAR(added.g, loss * 0.5, 1e-5);
  EXPECT_EQ(added.b, 0);
  EXPECT_NEAR(opacity.g, loss, 1e-5) << "the colour does not change the attenuation";
  g_options->atmosphere = nullptr;
}

}  // namespace
}  // namespace kivrel::testing
