// Whole renders of a white Lambertian floor under one light, against the light's closed form:
// the pixel is the irradiance below the origin over pi. Every light type adds its rows to the
// one table; a row's second value is the pixel with "normalize off".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "bsdf/microfacet.h"
#include "ki/light.h"
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "lights/ies_fixture.h"
#include "lights/lit_scene_fixture.h"
#include "trace/lighting.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDelta = 1e-4f;    // relative, for lights without size
constexpr float kSampled = 5e-3f;  // relative, for sampled ones

// "glossy": a purely glossy surface of the given roughness, lit through the light loop with
// MIS against its own samples.
void GlossyParams(KtList* params, KtMetaDataStore*) { KiNodeParamFlt(params, -1, "roughness", 0.3f); }
void GlossyEvaluate(KtNode* node, KtShaderGlobals* sg) {
  if (sg->ray_type & KI_RAY_SHADOW) return;
  const float r = KiShaderEvalParamFuncFlt(sg, node, 0);
  MicrofacetBsdf lobe(sg, 0, nullptr, nullptr, nullptr, r, r);
  KtRGB sum = {0, 0, 0};
  KiLightsPrepare(sg);
  while (KiLightsGetSample(sg)) {
    const KtRGB c = EvaluateLightSample(sg, &lobe);
    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
  }
  sg->out.RGB = sum;
}
const KtCommonMethods kGlossyCommon = {GlossyParams, nullptr, nullptr, nullptr};
const KtShaderMethods kGlossyShader = {GlossyEvaluate};
const KtNodeMethods kGlossyMethods = {&kGlossyCommon, &kGlossyShader};

class ClosedFormTest : public LitScene {
 protected:
  // The photometric row's profile lies in a directory of its own on the texture search path.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ki_closed_forms_XXXXXX";
    ies_dir_ = mkdtemp(tmpl);
    std::ofstream(ies_dir_ + "/iso.ies", std::ios::binary) << kIsoIes;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(ies_dir_); }
  // The floor with the extra text, in a session of its own.
  KtRGB Floor(const std::string& scene, const std::string& extra) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KiNodeSetStr(KiUniverseGetOptions(), "texture_searchpath", ies_dir_.c_str());
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "glossy", nullptr, &kGlossyMethods, nullptr);
    return MeanColor(scene, extra);
  }
  float Pixel(const std::string& extra) { return Floor(kWhiteFloor, extra).r; }

  static std::string ies_dir_;
};
std::string ClosedFormTest::ies_dir_;

// The light block with "normalize off" added before its closing brace.
std::string Unnormalized(const std::string& block) {
  const size_t close = block.rfind('}');
  return block.substr(0, close) + "normalize off " + block.substr(close);
}

TEST_F(ClosedFormTest, LambertUnderEachLightMatchesItsClosedForm) {
  const struct {
    const char* light;
    float pixel, unnormalized, tolerance;
  } kCases[] = {
      // I / (pi h²), I / pi with constant decay
      {"point_light { position 0 0 2 intensity 10 }", 0.795775f, 0.795775f, kDelta},
      {"point_light { position 0 0 2 intensity 10 decay_type constant }", 3.183099f, 3.183099f, kDelta},
      // A sphere: I (1 + c) / (2 pi h²), c = sqrt(1 - r²/h²); unnormalized I r²/h²
      {"point_light { position 0 0 2 intensity 10 radius 1 samples 8 }", 0.742468f, 2.5f, kSampled},
      {"spot_light { position 0 0 2 look_at 0 0 0 intensity 10 }", 0.795775f, 0.795775f, kDelta},
      // A disc: c = h / sqrt(h² + r²); unnormalized I r² / (h² + r²)
      {"spot_light { position 0 0 2 look_at 0 0 0 intensity 10 radius 1 samples 8 }", 0.753769f, 2.0f,
       kSampled},
      // The apex 1 behind the lens: I / (pi (h + 1)²)
      {"spot_light { position 0 0 2 look_at 0 0 0 intensity 10 lens_radius 1 cone_angle 90 }", 0.353678f,
       0.353678f, kDelta},
      // 27.5 degrees off the axis, half-way through the penumbra: 0.5 I cos³(27.5°) / (pi h²)
      {"spot_light { position -1.041134 0 2 look_at -1.041134 0 0 intensity 10 penumbra_angle 10 }",
       0.277681f, 0.277681f, kSampled},
      {"distant_light { intensity 1 }", 0.318310f, 0.318310f, kDelta},
      // A disc of the sky: I (1 + cos 30°) / (2 pi); unnormalized I sin² 30°
      {"distant_light { intensity 1 angle 60 samples 8 }", 0.296987f, 0.25f, kSampled},
      // I F / 4 with the form factor F = (4 / pi) s atan(s), s = 1 / sqrt(1 + h²); unnormalized I F
      {"quad_light { vertices 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 intensity 10 samples 8 }", 0.598641f,
       2.394565f, kSampled},
      // A disk facing down: I / (pi (h² + r²)); unnormalized I r² / (h² + r²)
      {"disk_light { position 0 0 2 radius 1 intensity 10 samples 8 }", 0.636620f, 2.0f, kSampled},
      // The wall of a cylinder across the view, h/r = 4, half-length/r = 2: I Fc / (2 pi r x 2),
      // Fc = 0.161472; unnormalized I Fc
      {"cylinder_light { bottom -1 0 2 top 1 0 2 radius 0.5 intensity 10 samples 8 }", 0.256991f, 1.614721f,
       kSampled},
      // The whole sky: I
      {"skydome_light { intensity 1 samples 8 }", 1.0f, 1.0f, kSampled},
      // A mesh of the square -1..1 at height 2: I F / 4, F = 0.239456; unnormalized I F
      {"polymesh { name em nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 "
       "vlist 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 }\n"
       "mesh_light { mesh \"em\" intensity 10 samples 8 }",
       0.598641f, 2.394565f, kSampled},
      // A profile of 1000 candela turned down onto the floor: I (1000 / 683.002) / (pi h²)
      {"photometric_light { filename \"iso.ies\" intensity 10 matrix 1 1 MATRIX 1 0 0 0 0 0 1 0 0 -1 0 0 0 0 "
       "2 1 }",
       1.165113f, 1.165113f, kDelta},
  };
  for (const auto& c : kCases) {
    EXPECT_NEAR(Pixel(c.light), c.pixel, c.tolerance * c.pixel) << c.light;
    const std::string off = Unnormalized(c.light);
    EXPECT_NEAR(Pixel(off), c.unnormalized, c.tolerance * c.unnormalized) << off;
  }
}

TEST_F(ClosedFormTest, ShadowsBlockTintAndSwitchOff) {
  const std::string point = "point_light { position 0 0 2 intensity 10 ";
  const std::string sphere = "sphere { center 0 0 1 radius 0.2 }\n";
  const float lit = 0.795775f, half = 0.397887f;
  const struct {
    std::string extra;
    KtRGB expected;
  } kCases[] = {
      {sphere + point + "}", {0, 0, 0}},
      {sphere + point + "shadow_density 0.5 }", {half, half, half}},
      {sphere + point + "shadow_density 0.5 shadow_color 1 0 0 }", {lit, half, half}},
      {sphere + point + "cast_shadows off }", {lit, lit, lit}},
  };
  for (const auto& c : kCases) {
    const KtRGB p = Floor(kWhiteFloor, c.extra);
    EXPECT_NEAR(p.r, c.expected.r, kDelta * lit) << c.extra;
    EXPECT_NEAR(p.g, c.expected.g, kDelta * lit) << c.extra;
    EXPECT_NEAR(p.b, c.expected.b, kDelta * lit) << c.extra;
  }
}

// The penumbra halves the light at the point: both halves of MIS must see it, or the glossy
// samples that find the disc bring it back at full strength. Under the tilted spot straight
// above the point, with a wide disc in the peak of a sharp lobe, the glossy samples carry most
// of the light.
TEST_F(ClosedFormTest, PenumbraHalvesAGlossySurfaceThroughBothHalvesOfMis) {
  const struct {
    const char* spot;
    float roughness;
  } kCases[] = {
      {"spot_light { position -1.041134 0 2 look_at -1.041134 0 0 intensity 10 radius 0.5 ", 0.4f},
      {"spot_light { position 0 0 2 look_at 1.041134 0 0 intensity 10 radius 1 ", 0.15f},
  };
  for (const auto& c : kCases) {
    std::string floor = kWhiteFloor;
    floor.replace(floor.find("shader 1 1 NODE white"), 21, "shader 1 1 NODE shiny");
    floor += "glossy { name shiny roughness " + std::to_string(c.roughness) + " }\n";
    const float full = Floor(floor, std::string(c.spot) + "}").r;
    const float penumbra = Floor(floor, std::string(c.spot) + "penumbra_angle 10 }").r;
    ASSERT_GT(full, 0.01f) << c.spot;
    EXPECT_NEAR(penumbra / full, 0.5f, 0.01f) << c.spot;
  }
}

}  // namespace
}  // namespace kivrel::testing
