// The atmosphere shaders in whole renders: a tiny orthographic camera half a unit above a flat
// floor, so that every camera ray is the same segment from z = 0.5 down to z = 0, and the
// pixels can be held against the closed forms of that segment.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "lights/ies_fixture.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

constexpr double kPi = std::numbers::pi;

// "density_source": a FLOAT shader that gives its "value", to link into the medium.
void SourceParams(KtList* params, KtMetaDataStore*) { KiNodeParamFlt(params, -1, "value", 0); }
void SourceEvaluate(KtNode* node, KtShaderGlobals* sg) {
  sg->out.FLT = KiShaderEvalParamFuncFlt(sg, node, 0);
}
const KtCommonMethods kSourceCommon = {SourceParams, nullptr, nullptr, nullptr};
const KtShaderMethods kSourceShader = {SourceEvaluate};
const KtNodeMethods kSourceMethods = {&kSourceCommon, &kSourceShader};

class AtmosphereRender : public ImageRender {
 protected:
  // The pixels of the floor of that colour, seen through the node "air" when the extra text
  // makes one; each render in a fresh session.
  std::vector<KtRGB> Pixels(const std::string& floor_color, const std::string& extra,
                            const std::string& camera = kOrthoCamera) {
    const std::string scene = R"(
options { xres 4 yres 4 AA_samples 4 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
flat { name ground color )" + floor_color +
                              R"( }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -50 -40 0  50 -40 0  50 60 0  -50 60 0  shader 1 1 NODE ground }
)" + camera + extra;
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "density_source", nullptr, &kSourceMethods, nullptr);
    if (!Load(scene)) return {};
    KtNode* air = KiNodeLookUpByName("air");
    if (air) KiNodeSetPtr(Options(), "atmosphere", air);
    // A node "src" feeds the medium's density.
    if (KtNode* src = KiNodeLookUpByName("src"); src && air && !KiNodeLink(src, "density", air)) return {};
    AddCapture();
    if (Render() != 0) return {};
    std::vector<KtRGB> pixels;
    for (int i = 0; i < frame_.width * frame_.height; ++i) {
      const float* p = &frame_.rgba[size_t(i) * 4];
      pixels.push_back({p[0], p[1], p[2]});
    }
    return pixels;
  }

  static constexpr char kOrthoCamera[] =
      "ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -1e-5 -1e-5 "
      "screen_window_max 1e-5 1e-5 }\n";
};

void ExpectEveryPixel(const std::vector<KtRGB>& pixels, const KtRGB& expected, double tolerance,
                      const std::string& what) {
  ASSERT_EQ(pixels.size(), 16u) << what;
  for (const KtRGB& p : pixels) {
    EXPECT_NEAR(p.r, expected.r, tolerance) << what;
    EXPECT_NEAR(p.g, expected.g, tolerance) << what;
    EXPECT_NEAR(p.b, expected.b, tolerance) << what;
  }
}

// A clear flat atmosphere leaves every pixel as it was; at half opacity it is half its colour
// and half the floor behind it.
TEST_F(AtmosphereRender, FlatAtmosphereMixesItsColourWithWhatLiesBehind) {
  const std::vector<KtRGB> plain = Pixels("0.2 0.4 0.6", "");
  ASSERT_EQ(plain.size(), 16u);
  ExpectEveryPixel(plain, {0.2f, 0.4f, 0.6f}, 1e-6, "no atmosphere");

  // Fast opacity decides for surfaces only: an atmosphere that stopped early would read as
  // opaque.
  for (const std::string options : {"", "options { enable_fast_opacity true }\n"}) {
    const std::vector<KtRGB> clear =
        Pixels("0.2 0.4 0.6", options + "flat { name air color 1 0 0.5 opacity 0 0 0 }");
    ASSERT_EQ(clear.size(), plain.size()) << options;
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(clear[i].r, plain[i].r) << options << i;
      EXPECT_EQ(clear[i].g, plain[i].g) << options << i;
      EXPECT_EQ(clear[i].b, plain[i].b) << options << i;
    }
    ExpectEveryPixel(Pixels("0.2 0.4 0.6", options + "flat { name air color 1 0 0.5 opacity 0.5 0.5 0.5 }"),
                     {0.6f, 0.2f, 0.55f}, 1e-6, "half opacity " + options);
  }
}

// What lies behind passes the segment of length 0.5 as e^(-a d L) per channel of rgb_attenuation.
TEST_F(AtmosphereRender, VolumeScatteringAttenuatesWhatLiesBehind) {
  const double t = std::exp(-2 * 0.5 * 0.5);
  ExpectEveryPixel(Pixels("0.8 0.8 0.8",
                          "volume_scattering { name air density 0.5 attenuation 2 rgb_attenuation 1 0.5 0 }"),
                   {float(0.8 * t), float(0.8 * std::sqrt(t)), 0.8f}, 1e-4, "attenuation");
  ExpectEveryPixel(Pixels("0.8 0.8 0.8", "volume_scattering { name air attenuation 2 }"), {0.8f, 0.8f, 0.8f},
                   1e-6, "no density, no medium");
}

// A point light of intensity I at distance h from the segment [0, L] adds
// d I (A1 - A0) / (4 pi h), where A is the angle under which the light sees each end; the
// equi-angular samples carry it exactly, so every pixel gets it whatever the sample count.
TEST_F(AtmosphereRender, VolumeScatteringOfAPointLightIsItsClosedForm) {
  const double h = 0.3, d = 0.5, I = 2, L = 0.5, tc = 0.25;
  const double A1 = std::atan2(L - tc, h), A0 = std::atan2(0 - tc, h);
  const double E = d * I * (A1 - A0) / (4 * kPi * h);
  const std::string light = "point_light { position 0.3 0 0.25 intensity 2 }";
  const struct {
    const char* air;
    std::string light;
    KtRGB expected;
  } kCases[] = {
      {"density 0.5", light, {float(E), float(E), float(E)}},
      {"density 0.5 samples 1", light, {float(E), float(E), float(E)}},
      {"density 0.5 rgb_density 1 0.5 0", light, {float(E), float(E / 2), 0}},
      {"density 0.5 affect_camera 0.5", light, {float(E / 2), float(E / 2), float(E / 2)}},
      {"density 0.5",
       "point_light { position 0.3 0 0.25 intensity 2 volume 3 }",
       {float(3 * E), float(3 * E), float(3 * E)}},
      // Without decay the light is uniform along the segment, and so are the samples.
      {"density 0.5",
       "point_light { position 0.3 0 0.25 intensity 2 decay_type constant }",
       {float(d * I * L / (4 * kPi)), float(d * I * L / (4 * kPi)), float(d * I * L / (4 * kPi))}},
      {"density 0.5", "point_light { position 0.3 0 0.25 intensity 2 affect_volumetrics false }", {0, 0, 0}},
      // Distant lights light volume shapes only.
      {"density 0.5", "distant_light { direction 0 0 -1 intensity 2 }", {0, 0, 0}},
      // A linked density is read at every sample; a constant one gives the same light.
      {"", light + "\ndensity_source { name src value 0.5 }", {float(E), float(E), float(E)}},
  };
  for (const auto& c : kCases) {
    const std::string air = std::string("volume_scattering { name air ") + c.air + " }\n";
    ExpectEveryPixel(Pixels("0 0 0", air + c.light), c.expected, 2e-4 * std::max(E, double(c.expected.r)),
                     air + c.light);
  }
}

// With an eccentricity the phase varies along the segment: seen from the light, the sample at
// angle A (from the nearest approach) has the light at cos = -sin A to the ray. The march's
// stratified samples reproduce the integral of the phase over A, and forward scattering (g > 0)
// favours the part of the segment before the light.
TEST_F(AtmosphereRender, VolumeScatteringPhaseFollowsTheEccentricity) {
  const double h = 0.3, d = 0.5, I = 2, L = 0.5, tc = 0.4;
  const double A1 = std::atan2(L - tc, h), A0 = std::atan2(0 - tc, h);
  for (double g : {0.5, -0.5, 0.9}) {
    double integral = 0;
    const int steps = 100000;
    for (int i = 0; i < steps; ++i) {
      const double A = A0 + (A1 - A0) * (i + 0.5) / steps;
      integral += (1 - g * g) / std::pow(1 + g * g + 2 * g * std::sin(A), 1.5) / (4 * kPi);
    }
    const double expected = d * I / h * integral * (A1 - A0) / steps;
    const std::string air =
        "volume_scattering { name air density 0.5 eccentricity " + std::to_string(g) + " }\n";
    const std::vector<KtRGB> pixels = Pixels("0 0 0", air + "point_light { position 0.3 0 0.1 intensity 2 }");
    ASSERT_EQ(pixels.size(), 16u) << air;
    double mean = 0;
    for (const KtRGB& p : pixels) mean += p.r / 16.0;
    EXPECT_NEAR(mean, expected, 1e-2 * expected) << air;
  }
}

// A light on the camera's position, or on the line of every camera ray, gives the equi-angular
// samples no angle to spread over: they are placed uniformly then, and the pixels stay finite
// and lit for any eccentricity, even out of range.
TEST_F(AtmosphereRender, VolumeScatteringOfALightOnTheRayIsFinite) {
  const struct {
    const char* camera;
    const char* light;
  } kCases[] = {
      {"persp_camera { name cam position 0 0 0.5 look_at 0 0 0 fov 10 }\n",
       "point_light { position 0 0 0.5 intensity 2 }"},
      {"ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -1e-30 -1e-30 "
       "screen_window_max 1e-30 1e-30 }\n",
       "point_light { position 0 0 0.25 intensity 2 }"},
  };
  for (const auto& c : kCases)
    for (const char* g : {"0", "0.5", "1", "-3"}) {
      const std::string air =
          std::string("volume_scattering { name air density 0.5 eccentricity ") + g + " }\n";
      const std::vector<KtRGB> pixels = Pixels("0 0 0", air + c.light, c.camera);
      ASSERT_EQ(pixels.size(), 16u) << air << c.camera;
      for (const KtRGB& p : pixels) {
        EXPECT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b)) << air << c.camera;
        EXPECT_GT(p.r, 0) << air << c.camera << ": the light is seen through the medium";
      }
    }
}

// Without a low-light threshold a light's reach has no end. Its samples still gather about the
// light, so the medium lights the rays that meet nothing, the upper half of the view, as it lights
// those that meet the floor, and as it does under a threshold whose reach just covers the scene.
TEST_F(AtmosphereRender, VolumeScatteringWithoutALowLightThresholdLightsTheSky) {
  char tmpl[] = "/tmp/ki_atmosphere_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/iso.ies", std::ios::binary) << kIsoIes;
  const std::string camera = "persp_camera { name cam position 0 0 0.5 look_at 0 10 0.5 fov 60 up 0 0 1 }\n";
  const std::string air = "volume_scattering { name air density 0.2 samples 4 }\n";
  for (const std::string light : {"point_light { position 0 3 2 intensity 10 }",
                                  "photometric_light { filename \"iso.ies\" intensity 1 "
                                  "matrix 1 1 MATRIX 1 0 0 0 0 1 0 0 0 0 1 0 0 3 2 1 }"}) {
    auto lit = [&](const char* threshold) {
      return Pixels("0 0 0",
                    "options { low_light_threshold " + std::string(threshold) + " texture_searchpath \"" +
                        dir + "\" }\n" + air + light,
                    camera);
    };
    const std::vector<KtRGB> unbounded = lit("0"), covering = lit("1e-6");
    ASSERT_EQ(unbounded.size(), 16u) << light;
    ASSERT_EQ(covering.size(), 16u) << light;
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_GT(covering[i].r, 0) << light << " pixel " << i;
      EXPECT_NEAR(unbounded[i].r, covering[i].r, 1e-2 * covering[i].r) << light << " pixel " << i;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivrel::testing
