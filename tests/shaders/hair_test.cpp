// hair: the sine law of its diffuse term, where the shifted highlights sit along the fibre,
// black lobes for exponents and spreads that have no normalisation, the four AOVs adding up to
// the colour, and the early ends.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "lights/lit_scene_fixture.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265f;
constexpr float kDeg = kPi / 180;

// A floor at z = 0 seen straight down at the origin, its v running along +y (0 at y = -40,
// 1 at y = 60), so that the shaded point has v = 0.4 and its fibre runs along +y.
constexpr char kFibreFloor[] = R"(
options { xres 4 yres 4 AA_samples 1 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -50 -40 0  50 -40 0  50 60 0  -50 60 0
  uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 0 0  1 0  1 1  0 1  shader 1 1 NODE fibre }
)";

// A distant light of intensity 1 shining from the direction (0, cos a, sin a), a degrees
// from the fibre in the plane of fibre and view.
std::string LightFrom(float a, const char* extra = "") {
  return "distant_light { intensity 1 cast_shadows false direction 0 " + std::to_string(-std::cos(a * kDeg)) +
         " " + std::to_string(-std::sin(a * kDeg)) + " " + extra + " }\n";
}

class HairRender : public LitScene {
 protected:
  // The mean of one RGB output over the image, in a fresh session.
  KtRGB Output(const char* output, const std::string& hair, const std::string& extra) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    std::string scene = kFibreFloor;
    const std::string beauty = "RGBA RGBA filt capture";
    scene.replace(scene.find(beauty), beauty.size(), std::string(output) + " RGB filt capture");
    return MeanColor(scene, "hair { name fibre " + hair + " }\n" + extra);
  }
  KtRGB Beauty(const std::string& hair, const std::string& extra) { return Output("RGB", hair, extra); }

  // The first pixel of the floor with the given declarations on it and the given nodes,
  // after link ran on the loaded scene; NaN when it does not load or render.
  KtRGB Linked(const std::string& declarations, const std::string& nodes, const std::function<void()>& link) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "as_bounce", nullptr, &kAsBounceMethods, nullptr);
    std::string scene = kFibreFloor;
    scene.replace(scene.find("shader 1 1"), 0, declarations + " ");
    const float nan = __builtin_nanf("");
    if (!Load(scene + nodes)) return {nan, nan, nan};
    link();
    AddCapture();
    if (Render() != 0) return {nan, nan, nan};
    return {frame_.rgba[0], frame_.rgba[1], frame_.rgba[2]};
  }
  static void Link(const char* from, const char* param, const char* to) {
    ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName(from), param, KiNodeLookUpByName(to)));
  }

 private:
  // "as_bounce": its "input" evaluated as on a glossy bounce, on the same shading point.
  static void AsBounceParams(KtList* params, KtMetaDataStore*) {
    KiNodeParamRGB(params, -1, "input", 0, 0, 0);
  }
  static void AsBounceEvaluate(KtNode* node, KtShaderGlobals* sg) {
    const uint8_t depth = sg->glossy_depth;
    sg->glossy_depth = 1;
    sg->out.RGB = KiShaderEvalParamFuncRGB(sg, node, 0);
    sg->glossy_depth = depth;
  }
  static constexpr KtCommonMethods kAsBounceCommon = {AsBounceParams, nullptr, nullptr, nullptr};
  static constexpr KtShaderMethods kAsBounceShader = {AsBounceEvaluate};
  static constexpr KtNodeMethods kAsBounceMethods = {&kAsBounceCommon, &kAsBounceShader};
};

// The integral of a highlight of exponent g over the sphere, by the fit for g <= 200.
float HighlightIntegral(float g) {
  const double c[] = {12.7098, 0.0774412, -0.000594754, 3.14251e-06, -8.96841e-09, 1.03084e-11};
  double sum = 0;
  for (int i = 5; i >= 0; --i) sum = sum * g + c[i];
  return float(sum - 3.22274 * std::log(g + 1.0));
}

// With the pure sine term, a fibre lit at angle theta reflects colour * sin(theta) / pi^2,
// the colour blended from root to tip by v.
TEST_F(HairRender, DiffuseFollowsTheSineOfTheAngleToTheFibre) {
  const std::string hair = "ambdiff 1 spec 0 rootcolor 0.5 1 0 tipcolor 1 0 0.5";
  const KtRGB color = {0.5f * 0.6f + 0.4f, 0.6f, 0.2f};
  for (float theta : {15.0f, 60.0f, 90.0f, 120.0f, 170.0f}) {
    const KtRGB c = Beauty(hair, LightFrom(theta));
    const float k = std::sin(theta * kDeg) / (kPi * kPi);
    EXPECT_NEAR(c.r, color.r * k, 2e-5f) << theta;
    EXPECT_NEAR(c.g, color.g * k, 2e-5f) << theta;
    EXPECT_NEAR(c.b, color.b * k, 2e-5f) << theta;
  }
  // The constant term spreads the same light over the whole sphere instead.
  EXPECT_NEAR(Beauty("ambdiff 0 spec 0 rootcolor 1 1 1 tipcolor 1 1 1", LightFrom(30)).g, 1 / (4 * kPi),
              2e-6f);
}

// A highlight is brightest where the half vector is normal to its tangent; a shift turns the
// tangent towards the viewer, so the peak moves along the fibre by twice the shift.
TEST_F(HairRender, AShiftMovesTheHighlightAlongTheFibre) {
  const float peak = 1 / HighlightIntegral(10);
  const struct {
    float shift, light, expected;
  } kCases[] = {
      {0, 90, peak},   {0, 110, peak * std::pow(std::cos(10 * kDeg), 10.0f)},
      {10, 110, peak}, {10, 70, peak * std::pow(std::cos(20 * kDeg), 10.0f)},
      {-15, 60, peak},
  };
  for (const auto& c : kCases) {
    const std::string hair = "ambdiff 0 rootcolor 0 0 0 tipcolor 0 0 0 spec_shift " + std::to_string(c.shift);
    const KtRGB s = Output("direct_specular", hair, LightFrom(c.light));
    EXPECT_NEAR(s.g, c.expected, 2e-3f * peak) << c.shift << " " << c.light;
  }
  // The second highlight has its own shift, exponent and colour.
  const KtRGB s2 = Output("direct_specular", "spec 0 spec2 1 spec2_shift -10 gloss2 7", LightFrom(70));
  EXPECT_NEAR(s2.r, 1 / HighlightIntegral(7), 2e-3f);
  EXPECT_NEAR(s2.g, 0.4f / HighlightIntegral(7), 2e-3f);
}

// Exponents of -1 or less and a spread of 0 have no normalisation: the lobe is black, and the
// rest of the colour stays as it was.
TEST_F(HairRender, LobesWithoutANormalisationAreBlack) {
  const std::string light = LightFrom(100) + LightFrom(-80);
  const KtRGB diffuse = Beauty("spec 0", light);
  ASSERT_GT(diffuse.r, 0.01f);
  const char* kLobes[] = {"gloss -1", "gloss -2.5", "spec 0 spec2 1 gloss2 -1", "spec 0 spec2 1 gloss2 -7",
                          "spec 0 transmission 1 transmission_spread 0"};
  for (const char* lobe : kLobes) {
    const KtRGB c = Beauty(lobe, light);
    EXPECT_EQ(c.r, diffuse.r) << lobe;
    EXPECT_EQ(c.b, diffuse.b) << lobe;
  }
  // A highlight just above the limit still normalises.
  EXPECT_GT(Beauty("gloss -0.5", light).r, diffuse.r);
}

// Light from behind the fibre passes through it into the transmission lobe; its widths follow
// the spread.
TEST_F(HairRender, TransmissionScattersLightForward) {
  const std::string hair =
      "ambdiff 0 spec 0 rootcolor 0 0 0 tipcolor 0 0 0 transmission 1 transmission_color 1 1 1";
  // Behind the fibre, 8 degrees from the plane normal to it towards the tip: the lobe's peak,
  // where the mean of the two elevations is the lobe's tilt of 4 degrees.
  const float peak = Output("direct_transmission", hair, LightFrom(-82)).g;
  const float f1 = (4.68833f - 3.07839f + 414.874f) / (-0.109058f + 63.0203f + 0.258081f - 0.0343318f);
  EXPECT_NEAR(peak, std::cos(8 * kDeg) * f1, 2e-3f * f1);
  // Four degrees, one width, off the peak the first Gaussian gives exp(-1/2).
  const float off = Output("direct_transmission", hair, LightFrom(-74)).g;
  EXPECT_NEAR(off / peak, std::exp(-0.5f) * std::cos(16 * kDeg) / std::cos(8 * kDeg), 3e-3f);
  // Twice the spread halves the exponent.
  const std::string wide = hair + " transmission_spread 2";
  const float ratio = Output("direct_transmission", wide, LightFrom(-74)).g /
                      Output("direct_transmission", wide, LightFrom(-82)).g;
  EXPECT_NEAR(ratio, std::exp(-0.125f) * std::cos(16 * kDeg) / std::cos(8 * kDeg), 3e-3f);
  // Light in front of the fibre is not transmitted.
  EXPECT_NEAR(Output("direct_transmission", hair, LightFrom(80)).g, 0, 1e-6f);
}

TEST_F(HairRender, TheFourAovsAddUpToTheColour) {
  const std::string hair =
      "spec 0.7 spec_shift 5 spec2 0.5 spec2_shift -7 transmission 0.8 kd_ind 0.5 rootcolor 0.2 0.3 0.4";
  const std::string extra =
      LightFrom(100) + LightFrom(-95) +
      "options { background \"sky\" GI_diffuse_depth 1 }\nflat { name sky color 0.5 0.5 0.5 }\n";
  const KtRGB beauty = Beauty(hair, extra);
  KtRGB sum = {0, 0, 0};
  for (const char* aov : {"direct_diffuse", "direct_specular", "direct_transmission", "indirect_diffuse"}) {
    const KtRGB part = Output(aov, hair, extra);
    EXPECT_GT(part.r, 1e-3f) << aov;
    sum = {sum.r + part.r, sum.g + part.g, sum.b + part.b};
  }
  EXPECT_NEAR(sum.r, beauty.r, 1e-5f * beauty.r);
  EXPECT_NEAR(sum.g, beauty.g, 1e-5f * beauty.g);
  EXPECT_NEAR(sum.b, beauty.b, 1e-5f * beauty.b);
}

// "geo_opacity" thins the fibre on top of its own opacity.
TEST_F(HairRender, GeoOpacityScalesTheOpacity) {
  KiEnd();
  KiBegin();
  KiMsgSetConsoleFlags(0);
  std::string scene = kFibreFloor;
  scene.replace(scene.find("shader 1 1"), 0,
                "opaque false declare geo_opacity constant FLOAT geo_opacity 0.5 ");
  ASSERT_TRUE(Load(scene + "hair { name fibre opacity 0.5 0.5 0.5 }\n" + LightFrom(90)));
  AddCapture();
  ASSERT_EQ(Render(), 0);
  float sum = 0;
  const int n = frame_.width * frame_.height;
  for (int i = 0; i < n; ++i) sum += frame_.rgba[size_t(i) * 4 + 3];
  EXPECT_NEAR(sum / float(n), 0.25f, 1e-6f);
}

// "vparam" gives the linked inputs the v of a user parameter, while the gradient from root to
// tip keeps the surface's own v (0.4 at the shaded point).
TEST_F(HairRender, VparamSteersOnlyTheLinkedInputs) {
  const auto green = [&](const char* vparam) {
    const std::string nodes = std::string("hair { name fibre ambdiff 0 spec 0 tipcolor 0 0 0 vparam \"") +
                              vparam + "\" }\nutility { name along color_mode \"v\" shade_mode \"flat\" }\n" +
                              LightFrom(90);
    return Linked("declare tip constant FLOAT tip 1", nodes, [] { Link("along", "rootcolor", "fibre"); }).g;
  };
  EXPECT_NEAR(green(""), 0.4f * 0.6f / (4 * kPi), 1e-6f);
  EXPECT_NEAR(green("tip"), 1 * 0.6f / (4 * kPi), 1e-6f);
  EXPECT_NEAR(green("missing"), 0.4f * 0.6f / (4 * kPi), 1e-6f);
}

// On a bounce the highlights blur to an exponent of at most 100, and the transmission is
// normalised for a spread of at least 2 while its lobe keeps the parameter's widths.
TEST_F(HairRender, BouncesBlurTheHighlightsAndWidenTheTransmissionNorm) {
  const auto bounce = [&](const std::string& hair, float light) {
    // The floor's shader "fibre" is the bounce here, and the hair its input.
    const std::string nodes = "hair { name strand ambdiff 0 rootcolor 0 0 0 tipcolor 0 0 0 " + hair +
                              " }\nas_bounce { name fibre }\n" + LightFrom(light);
    return Linked("", nodes, [] { Link("strand", "input", "fibre"); }).g;
  };
  EXPECT_NEAR(bounce("gloss 500", 90), 1 / HighlightIntegral(100), 1e-5f);
  EXPECT_NEAR(bounce("gloss 50", 90), 1 / HighlightIntegral(50), 1e-5f);
  // Four degrees off the peak the lobe of spread 1 still gives exp(-1/2), not the exp(-1/8)
  // that a spread of 2 would.
  const std::string trans = "spec 0 transmission 1 transmission_color 1 1 1";
  const float f2 =
      (4.68833f * 4 - 3.07839f * 2 + 414.874f) / (-0.109058f * 8 + 63.0203f * 4 + 0.258081f * 2 - 0.0343318f);
  const float peak = bounce(trans, -82);
  EXPECT_NEAR(peak, std::cos(8 * kDeg) * f2, 2e-3f * f2);
  EXPECT_NEAR(bounce(trans, -74) / peak, std::exp(-0.5f) * std::cos(16 * kDeg) / std::cos(8 * kDeg), 3e-3f);
}

class HairShading : public ShadingTest {};

// A shadow ray or a clear fibre ends the evaluation after the opacity, before any light loop.
TEST_F(HairShading, EndsAfterTheOpacityWhenThereIsNothingToLight) {
  const KtRGB sentinel = {7, 7, 7};
  const struct {
    const char* what;
    uint16_t ray_type;
    KtRGB opacity, out_opacity;
  } kCases[] = {
      {"shadow ray", KI_RAY_SHADOW, {0.5f, 0.25f, 2}, {0.5f, 0.25f, 1}},
      {"clear", KI_RAY_CAMERA, {0, -1, 0}, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtNode* hair = KiNode("hair");
    KiNodeSetRGB(hair, "opacity", c.opacity.r, c.opacity.g, c.opacity.b);
    KtShaderGlobals* sg = Context();
    sg->ray_type = c.ray_type;
    sg->out.RGB = sentinel;
    KiShaderEvaluate(hair, sg);
    EXPECT_EQ(sg->out.RGB.r, sentinel.r) << c.what;
    EXPECT_EQ(sg->out_opacity.r, c.out_opacity.r) << c.what;
    EXPECT_EQ(sg->out_opacity.g, c.out_opacity.g) << c.what;
    EXPECT_EQ(sg->out_opacity.b, c.out_opacity.b) << c.what;
    EXPECT_EQ(sg->hit_data->light_loop.records, nullptr) << c.what;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
}

}  // namespace
}  // namespace kivrel::testing
