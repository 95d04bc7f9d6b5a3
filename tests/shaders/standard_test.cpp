// standard: a default one is a Lambertian surface; its terms add up to its colour; a glass slab
// absorbs by its thickness, in the camera's view and in its shadow, and bends an oblique view
// as Snell's law says; the Fresnel factor from the index; and the early ends of shadow rays.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ki/messages.h"
#include "scene/node_jobs.h"
#include "shaders/shader_floor.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr char kWhiteSky[] = "options { background \"sky\" GI_diffuse_depth 1 }\nflat { name sky }\n";

class StandardFloor : public ShaderFloor {
 protected:
  // The floor's image of one AOV (or of "RGBA") under its shader, in a fresh session.
  KtRGB Aov(const std::string& aov, const std::string& shaders, const std::string& extra) {
    const std::string beauty = "RGBA RGBA filt capture";
    floor_ = kWhiteFloor;
    floor_.replace(floor_.find(beauty), beauty.size(),
                   aov + (aov == "RGBA" ? " RGBA" : " RGB") + " filt capture");
    return Floor(shaders, extra);
  }
};

// Under a unit distant light at 60 degrees from the normal both give 0.7 cos / pi.
TEST_F(StandardFloor, DefaultIsLambertian) {
  const std::string light = "distant_light { intensity 1 direction 0 0.8660254 -0.5 }\n";
  for (const char* shader : {"lambert { name white }", "standard { name white }"})
    EXPECT_NEAR(Floor(shader, light).r, 0.7f * 0.5f / kPi, 1e-6f) << shader;
}

// With every term on, the eight term AOVs add up to the beauty.
TEST_F(StandardFloor, TermAovsSumToTheColour) {
  const std::string shader =
      "standard { name white Kd 0.5 Kb 0.2 diffuse_roughness 0.3 Ks 0.4 specular_roughness 0.3 Kr 0.3 "
      "Kt 0.2 Fresnel true specular_Fresnel true Fresnel_use_IOR true IOR 1.4 emission 0.1 "
      "emission_color 1 0.5 0.25 Ksss 0.3 sss_radius 0.5 0.3 0.2 }";
  const std::string extra = std::string(kWhiteSky) +
                            "options { GI_glossy_depth 1 sss_bssrdf_samples 4 }\n"
                            "point_light { position 0.3 0.2 2 intensity 10 }\n";
  const char* kTerms[] = {"emission",          "direct_diffuse", "indirect_diffuse", "direct_specular",
                          "indirect_specular", "reflection",     "refraction",       "sss"};
  const KtRGB beauty = Aov("RGBA", shader, extra);
  KtRGB sum = {0, 0, 0};
  for (const char* term : kTerms) {
    const KtRGB c = Aov(term, shader, extra);
    EXPECT_GT(c.r + c.g + c.b, 1e-3f) << term << " contributes";
    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
  }
  EXPECT_NEAR(sum.r, beauty.r, 1e-5f * beauty.r);
  EXPECT_NEAR(sum.g, beauty.g, 1e-5f * beauty.g);
  EXPECT_NEAR(sum.b, beauty.b, 1e-5f * beauty.b);
}

// Head on, the Fresnel factor is r0 = ((IOR - 1) / (IOR + 1))^2; an index of -1 would divide by
// zero and reflects fully instead. Past the refraction depth the exit colour stands in, and
// the surface is as opaque as the refraction is weak.
TEST_F(StandardFloor, FresnelFromTheIndexAndExitColours) {
  const struct {
    const char* shader;
    const char* aov;
    float expected;
  } kCases[] = {
      {"Kr 1 Fresnel true Fresnel_use_IOR true IOR 1.5", "reflection", 0.04f},
      {"Kr 1 Fresnel true Fresnel_use_IOR true IOR -1", "reflection", 1},
      {"Kr 1 Fresnel true Krn 0.25", "reflection", 0.25f},
      {"Kr 0.5", "reflection", 0.5f},
      {"Kt 0.5 refraction_exit_color 0.2 0.4 0.6", "refraction", 0.5f * 0.2f},
      {"Kt 0.5 refraction_exit_color 0.2 0.4 0.6", "refraction_opacity", 0.5f},
  };
  const std::string extra = std::string(kWhiteSky) + "options { GI_refraction_depth 0 }\n";
  for (const auto& c : kCases) {
    const std::string shader = std::string("standard { name white Kd 0 ") + c.shader + " }";
    EXPECT_NEAR(Aov(c.aov, shader, extra).r, c.expected, 1e-6f) << c.shader << " " << c.aov;
  }
}

class StandardScene : public LitScene {
 protected:
  float Mean(const std::string& scene) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    return MeanPixel(scene, "");
  }
  static std::string Glass(float z0, float z1, const std::string& more = "") {
    return "standard { name glass Kd 0 Kt 1 IOR 1.5 transmittance 0.5 0.5 0.5 " + more +
           " }\n"
           "box { min -50 -50 " +
           std::to_string(z0) + " max 50 50 " + std::to_string(z1) +
           " opaque false shader 1 1 NODE glass }\n";
  }
  static std::string Camera(const char* view) {
    return std::string("ortho_camera { name cam ") + view +
           " screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }\n";
  }
  static constexpr char kOptions[] =
      "options { xres 4 yres 4 AA_samples 4 camera \"cam\" outputs 1 1 STRING \"RGBA RGBA filt capture\" }\n"
      "box_filter { name filt }\n";
};

// A white sky lights a default standard sphere to its diffuse albedo through one bounce.
TEST_F(StandardScene, WhiteSkyGivesTheDiffuseAlbedo) {
  const std::string scene = std::string(kOptions) +
                            "options { background \"white\" GI_diffuse_depth 1 AA_samples 8 }\n"
                            "sky { name white }\nstandard { name grey }\n"
                            "sphere { center 0 0 0 radius 1 shader 1 1 NODE grey }\n" +
                            Camera("position 0 0 5 look_at 0 0 0");
  EXPECT_NEAR(Mean(scene), 0.7f, 1e-4f);
}

// A glass slab 2 units thick that lets half through per unit: the camera sees a quarter of the
// background through it, and its shadow passes a quarter of the light. A slightly rough or a
// dispersive slab takes the transmission loop instead, which absorbs the same way; the
// dispersive one weighs the wavelengths of its few samples, so it agrees more loosely.
TEST_F(StandardScene, PassesAQuarterOfTheBackgroundAndOfTheLight) {
  const struct {
    const char* glass;
    float tolerance;
  } kCases[] = {{"", 1e-5f}, {"refraction_roughness 0.05", 1e-4f}, {"dispersion_abbe 40", 0.02f}};
  for (const auto& c : kCases) {
    const std::string seen =
        std::string(kOptions) + kWhiteSky + Glass(-2, 0, c.glass) + Camera("position 0 0 1 look_at 0 0 0");
    EXPECT_NEAR(Mean(seen), 0.25f, c.tolerance) << c.glass;
  }
  std::string shadow = std::string(kWhiteFloor) + Glass(1, 3) + "distant_light { intensity 1 }\n";
  EXPECT_NEAR(Mean(shadow), 0.25f / kPi, 1e-6f);
}

// Seen at 45 degrees, the ray inside runs at asin(sin 45 / 1.5) to the normal: it leaves the
// bottom 2 tan of that further along, and parallel to where it came from. A white half-plane 1
// below the slab is seen only when its edge lies before that point, through the absorption of
// the longer path.
TEST_F(StandardScene, BendsAnObliqueViewAsSnellsLawSays) {
  const float inside = std::asin(std::sin(kPi / 4) / 1.5f);
  const float exit_x = 2 * std::tan(inside) + 1;  // where the ray meets z = -3
  const float seen = std::pow(0.5f, 2 / std::cos(inside));
  auto view = [&](float edge) {
    const std::string e = std::to_string(edge);
    const std::string half_plane =
        "flat { name white }\npolymesh { nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT " + e +
        " -50 -3  50 -50 -3  50 50 -3  " + e + " 50 -3  shader 1 1 NODE white }\n";
    return Mean(std::string(kOptions) + Glass(-2, 0) + Camera("position -1 0 1 look_at 0 0 0") + half_plane);
  };
  EXPECT_NEAR(view(exit_x - 0.05f), seen, 1e-4f);
  EXPECT_NEAR(view(exit_x + 0.05f), 0, 0);
}

class StandardShading : public ShadingTest {
 protected:
  static KtNode* Standard() { return KiNode("standard"); }
  KtShaderGlobals* Ray(uint16_t type, KtVector dir, KtPoint point) {
    KtShaderGlobals* sg = Context();
    sg->ray_type = type;
    sg->ray_dir = dir;
    sg->point = point;
    sg->geo_normal = {0, 0, 1};
    sg->out.RGB = kSentinel;
    return sg;
  }
  static constexpr KtRGB kSentinel = {7, 7, 7};
};

// A shadow ray that enters a transmissive object leaves the point behind as a message and
// passes; where it leaves it is dimmed by the distance between the two. A fully absorbing
// medium and a zero distance give a finite opacity, and without an entry point the ray passes.
TEST_F(StandardShading, ShadowRaysAbsorbBetweenEntryAndExit) {
  const struct {
    const char* what;
    float transmittance;
    bool entered;
    float distance;
    float opacity;
  } kCases[] = {
      {"3 units at one half", 0.5f, true, 3, 1 - 0.125f},
      {"black over no distance", 0, true, 0, 1},
      {"black over one unit", 0, true, 1, 1},
      {"no entry seen", 0.5f, false, 3, 0},
  };
  for (const auto& c : kCases) {
    KtNode* glass = Standard();
    KiNodeSetFlt(glass, "Kt", 1);
    KiNodeSetRGB(glass, "transmittance", c.transmittance, c.transmittance, c.transmittance);
    UpdateNode(glass);
    KtShaderGlobals* sg = Ray(KI_RAY_SHADOW, {0, 0, -1}, {0, 0, 5});
    if (c.entered) {
      KiShaderEvaluate(glass, sg);
      EXPECT_EQ(sg->out_opacity.g, 0) << c.what;
    }
    KtShaderGlobals* exit = Ray(KI_RAY_SHADOW, {0, 0, 1}, {0, 0, 5 - c.distance});
    KiShaderEvaluate(glass, exit);
    EXPECT_NEAR(exit->out_opacity.g, c.opacity, 1e-6f) << c.what;
    EXPECT_EQ(exit->out.RGB.r, kSentinel.r) << c.what;  // no colour on shadow rays
    KiMessageUnsetPntFunc(exit, KtString("s_hit_previous"));
    KiShaderGlobalsDestroy(sg);
    KiShaderGlobalsDestroy(exit);
    sg_ = nullptr;
  }
}

// An opaque surface stops shadow rays with its opacity; a clear one writes no colour; with
// bounce_factor 0 diffuse and glossy rays see black without any light loop.
TEST_F(StandardShading, EndsEarlyWhenThereIsNothingToShade) {
  const struct {
    const char* what;
    uint16_t ray_type;
    float opacity, bounce;
    KtRGB color;
  } kCases[] = {
      {"opaque shadow", KI_RAY_SHADOW, 0.5f, 1, kSentinel},
      {"clear", KI_RAY_CAMERA, 0, 1, kSentinel},
      {"diffuse, no bounce", KI_RAY_DIFFUSE, 1, 0, {0, 0, 0}},
      {"glossy, no bounce", KI_RAY_GLOSSY, 1, 0, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtNode* node = Standard();
    KiNodeSetRGB(node, "opacity", c.opacity, c.opacity, c.opacity);
    KiNodeSetFlt(node, "bounce_factor", c.bounce);
    UpdateNode(node);
    KtShaderGlobals* sg = Ray(c.ray_type, {0, 0, -1}, {0, 0, 0});
    KiShaderEvaluate(node, sg);
    EXPECT_EQ(sg->out.RGB.r, c.color.r) << c.what;
    EXPECT_EQ(sg->out_opacity.g, c.opacity) << c.what;
    EXPECT_EQ(sg->hit_data->light_loop.records, nullptr) << c.what;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
}

// The subsurface radius is a distance, not a colour: the shader gamma leaves it alone.
TEST_F(StandardShading, SubsurfaceRadiusIsLinear) {
  KiNodeSetFlt(KiUniverseGetOptions(), "shader_gamma", 2.2f);
  KtNode* node = Standard();
  KiNodeSetRGB(node, "sss_radius", 0.5f, 0.5f, 0.5f);
  KiNodeSetRGB(node, "Kd_color", 0.5f, 0.5f, 0.5f);
  UpdateNode(node);
  EXPECT_EQ(KiNodeGetRGB(node, "sss_radius").r, 0.5f);
  EXPECT_NE(KiNodeGetRGB(node, "Kd_color").r, 0.5f);
}

}  // namespace
}  // namespace kivrel::testing
