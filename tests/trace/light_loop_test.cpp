// The light loop and the finishing of its samples, through whole renders of the white floor:
// a point and a square of the tests' own light above it, shadowed, filtered and coloured, and
// compared with the irradiance that mathematics gives for them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lights/lit_scene_fixture.h"
#include "trace/test_lights.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;

// Light filters of the tests: one halves what arrives, one blocks the light entirely.
void HalveEvaluate(KtNode*, KtShaderGlobals* sg) { sg->light_radiance_unoccluded *= 0.5f; }
void BlockEvaluate(KtNode*, KtShaderGlobals* sg) { sg->light_shadow = {1, 1, 1}; }
void NoParams(KtList*, KtMetaDataStore*) {}
const KtCommonMethods kFilterCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kHalveShader = {HalveEvaluate};
const KtShaderMethods kBlockShader = {BlockEvaluate};
const KtNodeMethods kHalveMethods = {&kFilterCommon, &kHalveShader};
const KtNodeMethods kBlockMethods = {&kFilterCommon, &kBlockShader};

// "test_bumped": a Lambertian surface whose shading normal is tilted by "tilt" degrees toward
// +x, as a bump would tilt it, while the smooth normal stays the floor's.
void BumpedParams(KtList* params, KtMetaDataStore*) { KiNodeParamFlt(params, -1, "tilt", 0); }
void BumpedEvaluate(KtNode* node, KtShaderGlobals* sg) {
  const float a = KiShaderEvalParamFuncFlt(sg, node, 0) * kPi / 180;
  const KtVector n = sg->normal, nf = sg->normal_facing;
  const KtVector tilted = {std::sin(a), 0, std::cos(a)};
  sg->normal = sg->normal_facing = tilted;
  sg->out.RGB = KiDirectDiffuse(&tilted, sg);
  sg->normal = n;
  sg->normal_facing = nf;
}
const KtCommonMethods kBumpedCommon = {BumpedParams, nullptr, nullptr, nullptr};
const KtShaderMethods kBumpedShader = {BumpedEvaluate};
const KtNodeMethods kBumpedMethods = {&kBumpedCommon, &kBumpedShader};

class LightLoopRender : public LitScene {
 protected:
  void SetUp() override {
    LitScene::SetUp();
    InstallTypes();
  }
  static void InstallTypes() {
    InstallTestLights();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "test_halve", nullptr, &kHalveMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "test_block", nullptr, &kBlockMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_bumped", nullptr, &kBumpedMethods, nullptr);
  }
  // The mean of the white floor with the extra text, in a fresh session.
  KtRGB Floor(const std::string& extra) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTypes();
    return MeanColor(kWhiteFloor, extra);
  }
};

// Irradiance on the floor below the origin over pi, for a light 2 above it: a point of
// intensity 10 gives 10 / (pi 4); the square [-1, 1]² of radiance 10 / 4 gives that radiance
// times the form factor F = (4/pi) s atan(s), s = 1/sqrt(5).
const float kPointPixel = 10 / (kPi * 4);
const float kSquarePixel = 2.5f * 0.239456f;

TEST_F(LightLoopRender, LambertOnTheFloorMatchesTheClosedForms) {
  const std::string point = "test_point { position 0 0 2 intensity 10 ";
  const std::string square = "test_square { intensity 10 samples 8 ";
  const std::string blocker = "sphere { center 0 0 1 radius 0.2 }\n";
  const struct {
    std::string extra;
    float expected, tolerance;
  } kCases[] = {
      {point + "}", kPointPixel, 1e-4f},
      {point + "exposure 1 intensity 5 }", kPointPixel, 1e-4f},
      {point + "color 0.5 0.5 0.5 }", kPointPixel / 2, 1e-4f},
      {point + "diffuse 0.25 }", kPointPixel / 4, 1e-4f},
      {point + "affect_diffuse off }", 0, 0},
      {point + "max_bounces -1 }", 0, 0},
      {point + "}\n" + point + "}", 2 * kPointPixel, 1e-4f},
      {blocker + point + "}", 0, 0},
      {blocker + point + "shadow_density 0.5 }", kPointPixel / 2, 1e-4f},
      {blocker + point + "cast_shadows off }", kPointPixel, 1e-4f},
      {"test_halve { name half }\n" + point + "filters 1 1 NODE half }", kPointPixel / 2, 1e-4f},
      {"test_halve { name half }\n" + point + "filters 2 1 NODE half half }", kPointPixel / 4, 1e-4f},
      // A filter that blocks fully leaves no shadow ray and no shadow_density to apply.
      {"test_block { name block }\n" + point + "shadow_density 0.5 filters 1 1 NODE block }", 0, 0},
      {square + "}", kSquarePixel, 5e-3f},
      {square + "no_mis on }", kSquarePixel, 5e-3f},
      {square + "failing on }", 0, 0},
      {square + "}\n" + point + "}", kSquarePixel + kPointPixel, 5e-3f},
  };
  for (const auto& c : kCases) {
    EXPECT_NEAR(Floor(c.extra).r, c.expected, c.tolerance * c.expected) << c.extra;
  }
}

// Occluded light takes the shadow colour: red passes whole, green and blue by half.
TEST_F(LightLoopRender, ShadowColourTintsTheOccludedPart) {
  const KtRGB c = Floor(
      "sphere { center 0 0 1 radius 0.2 }\n"
      "test_point { position 0 0 2 intensity 10 shadow_density 0.5 shadow_color 1 0 0 }");
  EXPECT_NEAR(c.r, kPointPixel, 1e-4f * kPointPixel);
  EXPECT_NEAR(c.g, kPointPixel / 2, 1e-4f * kPointPixel);
  EXPECT_NEAR(c.b, kPointPixel / 2, 1e-4f * kPointPixel);
}

// A bumped normal that faces a light the smooth surface sees at 45 degrees takes the light at
// full cosine but fades it by 2 / (1 + sqrt(1 + sin² 45°)); a light below the smooth horizon
// gives nothing, however the bump leans.
TEST_F(LightLoopRender, BumpedNormalsFadeTowardTheSmoothHorizon) {
  const float radiance = 10.0f / 8;  // the light at (2, 0, 2)
  const struct {
    float tilt;
    const char* light;
    float expected;
  } kCases[] = {
      {0, "test_point { position 2 0 2 intensity 10 }", radiance * std::sqrt(0.5f) / kPi},
      {45, "test_point { position 2 0 2 intensity 10 }", radiance / kPi * 2 / (1 + std::sqrt(1.5f))},
      {89, "test_point { position 2 0 -0.01 intensity 10 }", 0},
  };
  for (const auto& c : kCases) {
    std::string scene = kWhiteFloor;
    const std::string lambert = "lambert { name white Kd 1 }";
    scene.replace(scene.find(lambert), lambert.size(),
                  "test_bumped { name white tilt " + std::to_string(c.tilt) + " }");
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTypes();
    EXPECT_NEAR(MeanPixel(scene, c.light), c.expected, 1e-4f * c.expected + 1e-7f) << c.tilt;
  }
}

}  // namespace
}  // namespace kivrel::testing
