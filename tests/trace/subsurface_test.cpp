// Subsurface scattering against closed forms: a large lit plane, whose profiles integrate to
// their weight, a shadow edge that light crosses no further than the support radius, and the
// single-scattered light of a deep slab.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ki/bsdf.h"
#include "lights/lit_scene_fixture.h"
#include "math/vector.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;

// "test_sss": a profile of `lobes` equal lobes sharing `weight`, or one of the other calls.
enum SssMode { kCubic, kGaussian, kSingleScatter, kIrradianceHere };

void SssParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamInt(params, -1, "mode", kCubic);
  KiNodeParamFlt(params, -1, "radius", 1);
  KiNodeParamRGB(params, -1, "weight", 0.8f, 0.5f, 0.2f);
  KiNodeParamInt(params, -1, "lobes", 1);
  KiNodeParamFlt(params, -1, "mfp", 0.1f);
  KiNodeParamFlt(params, -1, "g", 0);
  KiNodeParamFlt(params, -1, "eta", 1);
}

KtRGB Profile(KtShaderGlobals* sg, KtNode* node, bool gaussian) {
  const int n = KiShaderEvalParamFuncInt(sg, node, 3);
  const KtRGB w = KiShaderEvalParamFuncRGB(sg, node, 2);
  const std::vector<float> radius(size_t(n), KiShaderEvalParamFuncFlt(sg, node, 1));
  const std::vector<KtRGB> weight(size_t(n), KtRGB{w.r / float(n), w.g / float(n), w.b / float(n)});
  return gaussian ? KiBSSRDFGaussian(sg, radius.data(), weight.data(), uint32_t(n))
                  : KiBSSRDFCubic(sg, radius.data(), weight.data(), uint32_t(n));
}

void SssEvaluate(KtNode* node, KtShaderGlobals* sg) {
  switch (KiShaderEvalParamFuncInt(sg, node, 0)) {
    case kCubic:
      sg->out.RGB = Profile(sg, node, false);
      break;
    case kGaussian:
      sg->out.RGB = Profile(sg, node, true);
      break;
    case kSingleScatter: {
      const float l = KiShaderEvalParamFuncFlt(sg, node, 4);
      sg->out.RGB = KiSSSTraceSingleScatter(sg, KiShaderEvalParamFuncRGB(sg, node, 2), {l, l, l},
                                            KiShaderEvalParamFuncFlt(sg, node, 5),
                                            KiShaderEvalParamFuncFlt(sg, node, 6));
      break;
    }
    case kIrradianceHere:
      sg->out.RGB = KiSSSEvaluateIrradiance(sg, sg->bary_u, sg->bary_v, sg->prim_id, &sg->point, 7);
      break;
  }
}

// "test_inside": 1 inside a subsurface lookup, plus whatever a nested lookup returns (which
// must be nothing).
void InsideEvaluate(KtNode*, KtShaderGlobals* sg) {
  const float radius = 1;
  const KtRGB weight = {100, 100, 100};
  const float inside = KiShaderGlobalsFromSSS(sg) ? 1.0f : 0.0f;
  const KtRGB nested = KiBSSRDFCubic(sg, &radius, &weight, 1);
  sg->out.RGB = {inside + nested.r, inside + nested.g, inside + nested.b};
}

const KtCommonMethods kSssCommon = {SssParams, nullptr, nullptr, nullptr};
const KtShaderMethods kSssShader = {SssEvaluate};
const KtNodeMethods kSssMethods = {&kSssCommon, &kSssShader};
const KtCommonMethods kInsideCommon = {nullptr, nullptr, nullptr, nullptr};
const KtShaderMethods kInsideShader = {InsideEvaluate};
const KtNodeMethods kInsideMethods = {&kInsideCommon, &kInsideShader};

// A camera straight down on the point (x, 0, 0) of a plane at z = 0 that spans [-50, 50]
// squared, lit by a unit distant light along its normal.
std::string Plane(float x, const std::string& shader, const std::string& extra = "") {
  const std::string X = std::to_string(x);
  return "options { xres 4 yres 4 AA_samples 4 camera \"cam\" outputs 1 1 STRING \"RGBA RGBA filt capture\"\n"
         "  sss_bssrdf_samples 16 GI_diffuse_depth 0 }\n"
         "box_filter { name filt }\n"
         "ortho_camera { name cam position " +
         X + " 0 0.5 look_at " + X +
         " 0 0 screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }\n"
         "distant_light { name sun intensity 1 direction 0 0 -1 }\n" +
         shader +
         "\npolymesh { name plane nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
         "  vlist 4 1 POINT -50 -50 0  50 -50 0  50 50 0  -50 50 0  shader 1 1 NODE skin " +
         extra + " }\n";
}

class Subsurface : public LitScene {
 protected:
  KtRGB Render(const std::string& scene) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_sss", nullptr, &kSssMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_inside", nullptr, &kInsideMethods, nullptr);
    return MeanColor(scene, "");
  }
};

void ExpectNearRelative(const KtRGB& got, const KtRGB& want, float tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance * want.r) << what;
  EXPECT_NEAR(got.g, want.g, tolerance * want.g) << what;
  EXPECT_NEAR(got.b, want.b, tolerance * want.b) << what;
}

constexpr KtRGB kWeightOverPi = {0.8f / kPi, 0.5f / kPi, 0.2f / kPi};

// Each profile integrates to 1 over the plane, which a unit light along the normal lights to
// 1/pi everywhere: the result is weight/pi whatever the radius, including a lobe so narrow that
// it is a delta, and however many lobes share the weight.
TEST_F(Subsurface, AProfileOnALitPlaneGivesItsWeightOverPi) {
  const struct {
    SssMode mode;
    float radius;  // the Gaussian's is a variance
    int lobes;
  } kCases[] = {
      {kCubic, 0, 1},     {kCubic, 0.02f, 1},    {kCubic, 0.5f, 1},    {kCubic, 5, 1},
      {kGaussian, 0, 1},  {kGaussian, 1e-4f, 1}, {kGaussian, 0.1f, 1}, {kGaussian, 2, 1},
      {kCubic, 0.5f, 40}, {kGaussian, 0.1f, 40},
  };
  for (const auto& c : kCases) {
    const std::string what = "mode " + std::to_string(c.mode) + " radius " + std::to_string(c.radius) +
                             " lobes " + std::to_string(c.lobes);
    const std::string shader = "test_sss { name skin mode " + std::to_string(c.mode) + " radius " +
                               std::to_string(c.radius) + " lobes " + std::to_string(c.lobes) + " }";
    ExpectNearRelative(Render(Plane(0, shader)), kWeightOverPi, 0.03f, what);
  }
}

// A blocker shadows the half x < 0. Inside the shadow, light arrives only from lit points
// within the cubic radius 1 of the shaded point.
TEST_F(Subsurface, LightBleedsAcrossAShadowEdgeNoFurtherThanTheCubicRadius) {
  const std::string blocker =
      "lambert { name black Kd 0 }\n"
      "polymesh { name blocker nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
      "  vlist 4 1 POINT -50 -50 1  0 -50 1  0 50 1  -50 50 1  shader 1 1 NODE black }\n";
  const std::string skin = "test_sss { name skin radius 1 }\n" + blocker;
  EXPECT_EQ(Render(Plane(-1.1f, skin)).r, 0);
  const float half_lit = Render(Plane(-0.3f, skin)).r;
  EXPECT_GT(half_lit, 0.01f * kWeightOverPi.r);
  EXPECT_LT(half_lit, 0.5f * kWeightOverPi.r);
  ExpectNearRelative(Render(Plane(1.1f, skin)), kWeightOverPi, 0.03f, "lit side");
}

// Two halves of the plane meet at x = 0; the point 0.3 from the seam on the left half gathers
// from the right half only when both halves name the same set.
TEST_F(Subsurface, ObjectsOfOneSetExchangeLight) {
  const auto halves = [](const char* left_set, const char* right_set) {
    std::string scene = Plane(-0.3f, "test_sss { name skin radius 1 }");
    scene.replace(scene.find("-50 -50 0  50 -50 0  50 50 0  -50 50 0"), 38,
                  "-50 -50 0  0 -50 0  0 50 0  -50 50 0");
    const auto set = [](const char* name) {
      return std::string(" declare sss_setname constant STRING sss_setname \"") + name + "\"";
    };
    scene.insert(scene.rfind('}'), set(left_set));
    return scene +
           "polymesh { name right nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
           "  vlist 4 1 POINT 0 -50 0  50 -50 0  50 50 0  0 50 0  shader 1 1 NODE skin" +
           set(right_set) + " }\n";
  };
  const float alone = Render(halves("", "")).r;
  EXPECT_LT(alone, 0.95f * kWeightOverPi.r) << "probes that miss still count";
  EXPECT_GT(alone, 0.5f * kWeightOverPi.r);
  EXPECT_NEAR(Render(halves("skin", "skin")).r, kWeightOverPi.r, 0.03f * kWeightOverPi.r);
  EXPECT_NEAR(Render(halves("skin", "bone")).r, alone, 1e-3f * alone);
}

// Subsurface light is black unless asked for, and on shapes other than meshes and curves.
TEST_F(Subsurface, BlackByDefaultAndOnOtherShapes) {
  const std::string skin = "test_sss { name skin radius 0.5 }";
  const std::string sphere =
      "options { xres 4 yres 4 AA_samples 2 camera \"cam\" outputs 1 1 STRING \"RGBA RGBA filt capture\"\n"
      "  sss_bssrdf_samples 16 }\n"
      "box_filter { name filt }\n"
      "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -0.001 -0.001 "
      "screen_window_max 0.001 0.001 }\n"
      "distant_light { intensity 1 direction 0 0 -1 }\n" +
      skin + "\nsphere { center 0 0 0 radius 1 shader 1 1 NODE skin }\n";
  const struct {
    const char* what;
    std::string scene;
  } kCases[] = {
      {"a sphere", sphere},
      {"no samples", Plane(0, skin) + "options { sss_bssrdf_samples 0 }"},
      {"ignore_sss", Plane(0, skin) + "options { ignore_sss true }"},
      {"zero weights", Plane(0, "test_sss { name skin weight 0 0 0 }")},
  };
  for (const auto& c : kCases) {
    const KtRGB got = Render(c.scene);
    EXPECT_EQ(got.r, 0) << c.what;
    EXPECT_EQ(got.b, 0) << c.what;
  }
}

// A mesh's irradiance shader supplies the light at the probe hits, runs inside the lookup and
// gets nothing from a nested one; a node that is no shader counts as none. The irradiance at
// the shaded point itself is the diffuse light there.
TEST_F(Subsurface, IrradianceComesFromTheObjectsShaderOrTheDiffuseLight) {
  const std::string skin = "test_sss { name skin radius 0.5 }\ntest_inside { name inside }";
  ExpectNearRelative(
      Render(Plane(0, skin, "declare sss_irradiance_shader constant NODE sss_irradiance_shader inside")),
      {0.8f, 0.5f, 0.2f}, 0.03f, "irradiance shader");
  ExpectNearRelative(
      Render(Plane(0, skin, "declare sss_irradiance_shader constant NODE sss_irradiance_shader sun")),
      kWeightOverPi, 0.03f, "a light as irradiance shader");
  std::string dim = Plane(0, "test_sss { name skin radius 0.5 }");
  dim.replace(dim.find("intensity 1"), 11, "intensity 1 sss 0.5");
  ExpectNearRelative(Render(dim), kWeightOverPi * 0.5f, 0.03f, "lights weigh subsurface light by their sss");
  const KtRGB here = Render(Plane(0, "test_sss { name skin mode 3 }"));
  EXPECT_NEAR(here.r, 1 / kPi, 1e-4f);
}

// The reduced albedo whose dipole reflectance is Rd, for the index eta, in double precision.
double ReducedAlbedo(double Rd, double eta) {
  const double Fdr = -1.44 / (eta * eta) + 0.71 / eta + 0.668 + 0.0636 * eta, A = (1 + Fdr) / (1 - Fdr);
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    const double x = (lo + hi) / 2, s = std::sqrt(3 * (1 - x));
    const double f = x / 2 * (1 + std::exp(-4.0 / 3.0 * A * s)) * std::exp(-s);
    (f > Rd ? hi : lo) = x;
  }
  return (lo + hi) / 2;
}

// Seen and lit straight down, a slab far deeper than the mean free path: the view enters and
// the light leaves along the normal, so both boundaries pass 1 - F of the light, F the
// head-on Fresnel reflectance, and the phase function is read at the back-scattering angle.
// Distances are drawn by the smallest extinction (that of the black blue channel) and the
// light of each point is attenuated over the same distance on its way in, so the red channel
// sends back sigma_s p (1 - F)^2 times sigma_min / (sigma_min + sigma_t) over the geometry
// factor 2 sigma_t.
double DeepSlabRed(double eta, double g) {
  g = std::clamp(g, -0.99, 0.99);
  const double l = 0.1, rho = 0.5, alpha = ReducedAlbedo(0.5, eta);
  const double sigma_t = 1 / (l * std::sqrt(3.0) * std::sqrt((1 - rho * g) * (1 - rho)));
  const double sigma_s = alpha / ((1 - g) * l * std::sqrt(3 * (1 - alpha)));
  const double sigma_min = 1 / (l * std::sqrt(3.0));
  const double phase = (1 - g * g) / (4 * kPi) / std::pow(1 + g, 3);
  const double F = std::pow((eta - 1) / (eta + 1), 2);
  return sigma_s * phase * (1 - F) * (1 - F) * sigma_min / (sigma_min + sigma_t) / (2 * sigma_t);
}

// A slab of the given depth below z = 0, seen straight down and lit by a distant light
// shining along (0, 0, light_z).
std::string Slab(float depth, float light_z, float eta, float g) {
  const std::string z = std::to_string(-depth);
  return "options { xres 4 yres 4 AA_samples 4 camera \"cam\" outputs 1 1 STRING \"RGBA RGBA filt capture\"\n"
         "  GI_single_scatter_samples 4 }\n"
         "box_filter { name filt }\n"
         "ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -0.001 -0.001 "
         "screen_window_max 0.001 0.001 }\n"
         "distant_light { intensity 1 direction 0 0 " +
         std::to_string(light_z) + " }\ntest_sss { name skin mode 2 weight 0.5 0.5 0 mfp 0.1 eta " +
         std::to_string(eta) + " g " + std::to_string(g) +
         " }\n"
         "polymesh { name slab nsides 6 1 UINT 4 4 4 4 4 4\n"
         "  vidxs 24 1 UINT 0 1 2 3  7 6 5 4  0 4 5 1  1 5 6 2  2 6 7 3  3 7 4 0\n"
         "  vlist 8 1 POINT -50 -50 0  50 -50 0  50 50 0  -50 50 0\n"
         "  -50 -50 " +
         z + "  50 -50 " + z + "  50 50 " + z + "  -50 50 " + z + "\n  shader 1 1 NODE skin }\n";
}

TEST_F(Subsurface, ADeepSlabScattersOnceAsItsMediumSays) {
  // g beyond 0.99 behaves as 0.99.
  const struct { float eta, g; } kCases[] = {{1, 0}, {1.5f, 0}, {1, 0.5f}, {1, -0.5f}, {1.33f, 0.3f}, {1, 2}};
  for (const auto& c : kCases) {
    const float expected = float(DeepSlabRed(c.eta, c.g));
    const KtRGB got = Render(Slab(100, -1, c.eta, c.g));
    EXPECT_NEAR(got.r, expected, 0.02f * expected) << "eta " << c.eta << " g " << c.g;
    EXPECT_EQ(got.b, 0) << "no reflectance, no scattering";
  }
  const std::string plain = Slab(100, -1, 1, 0);
  const float red = Render(plain).r;
  EXPECT_EQ(Render(plain + "options { GI_single_scatter_samples 0 }").r, 0);
  EXPECT_EQ(Render(plain + "options { ignore_sss true }").r, 0);
  EXPECT_EQ(Render(plain + "distant_light { intensity 1 direction 0 0 -1 sss 0 }").r, red)
      << "a light with sss 0 adds nothing";
}

// Lit from below through a slab thinner than a mean free path or two: the light behind the
// surface still counts, the distances are drawn within the slab only, and the light of a
// point at depth s comes up through the remaining h - s. For isotropic scattering at eta 1 the
// red channel is sigma_s / (4 pi) / (2 sigma_t) times
// sigma_min (e^(-sigma_min h) - e^(-sigma_t h)) / (sigma_t - sigma_min).
TEST_F(Subsurface, AThinSlabLitFromBehindScattersWhatCrossesIt) {
  const double h = 0.2, l = 0.1, rho = 0.5, alpha = ReducedAlbedo(0.5, 1);
  const double sigma_t = 1 / (l * std::sqrt(3.0) * std::sqrt(1 - rho));
  const double sigma_s = alpha / (l * std::sqrt(3 * (1 - alpha)));
  const double sigma_min = 1 / (l * std::sqrt(3.0));
  const double crossing =
      sigma_min * (std::exp(-sigma_min * h) - std::exp(-sigma_t * h)) / (sigma_t - sigma_min);
  const float expected = float(sigma_s / (4 * kPi) / (2 * sigma_t) * crossing);
  const KtRGB got = Render(Slab(float(h), 1, 1, 0));
  EXPECT_NEAR(got.r, expected, 0.02f * expected);
  EXPECT_EQ(got.b, 0);
}

// A shape seen from above over its middle and lit from above and aside, scattering once with
// the medium of the slabs (eta 1.33), its test_sss shader named "skin".
std::string Body(const std::string& shape) {
  return "options { xres 4 yres 4 AA_samples 4 camera \"cam\" outputs 1 1 STRING \"RGBA RGBA filt capture\"\n"
         "  GI_single_scatter_samples 4 }\n"
         "box_filter { name filt }\n"
         "ortho_camera { name cam position 0 0 3 look_at 0 0 0 screen_window_min -0.5 -0.5 "
         "screen_window_max 0.5 0.5 }\n"
         "distant_light { intensity 1 direction 0.5 0.3 -1 }\n"
         "test_sss { name skin mode 2 weight 0.5 0.5 0 mfp 0.1 eta 1.33 }\n" +
         shape + "\n";
}

// The box from -1 to 1 as six outward faces.
std::string BoxMesh() {
  return "polymesh { name body nsides 6 1 UINT 4 4 4 4 4 4\n"
         "  vidxs 24 1 UINT 0 1 2 3  7 6 5 4  0 4 5 1  1 5 6 2  2 6 7 3  3 7 4 0\n"
         "  vlist 8 1 POINT -1 -1 1  1 -1 1  1 1 1  -1 1 1  -1 -1 -1  1 -1 -1  1 1 -1  -1 1 -1\n"
         "  shader 1 1 NODE skin }";
}

// The unit sphere as a smooth mesh of rings about the x axis, whose poles lie out of view.
std::string SphereMesh(int rings, int segments) {
  std::string vlist, vidxs;
  for (int j = 0; j <= rings; ++j) {
    const double theta = kPi * j / rings;
    for (int i = 0; i < segments; ++i) {
      const double phi = 2 * kPi * i / segments;
      vlist += std::to_string(std::cos(theta)) + " " + std::to_string(std::sin(theta) * std::cos(phi)) + " " +
               std::to_string(std::sin(theta) * std::sin(phi)) + "  ";
    }
  }
  for (int j = 0; j < rings; ++j)
    for (int i = 0; i < segments; ++i) {
      const int a = j * segments + i, b = j * segments + (i + 1) % segments;
      for (int v : {a, a + segments, b + segments, b}) vidxs += std::to_string(v) + " ";
    }
  const int faces = rings * segments;
  return "polymesh { name body smoothing on nsides " + std::to_string(faces) + " 1 UINT " +
         [&] {
           std::string fours;
           for (int f = 0; f < faces; ++f) fours += "4 ";
           return fours;
         }() +
         "\n  vidxs " + std::to_string(4 * faces) + " 1 UINT " + vidxs + "\n  vlist " +
         std::to_string((rings + 1) * segments) + " 1 POINT " + vlist + "\n  shader 1 1 NODE skin }";
}

// The probes from the points inside meet an analytic surface as they meet a mesh's faces, so
// that a sphere and a box scatter as much light once as meshes of their form.
TEST_F(Subsurface, AnalyticShapesScatterOnceAsMeshesOfTheirFormDo) {
  const struct {
    const char* what;
    std::string analytic, mesh;
    float tolerance;  // the sphere's mesh is only close to it
  } kCases[] = {
      {"box", "box { name body min -1 -1 -1 max 1 1 1 shader skin }", BoxMesh(), 1e-4f},
      {"sphere", "sphere { name body radius 1 shader skin }", SphereMesh(64, 128), 1e-3f},
  };
  for (const auto& c : kCases) {
    const KtRGB mesh = Render(Body(c.mesh));
    const KtRGB analytic = Render(Body(c.analytic));
    EXPECT_GT(mesh.r, 0.01f) << c.what;
    EXPECT_NEAR(analytic.r, mesh.r, c.tolerance * mesh.r) << c.what;
  }
}

}  // namespace
}  // namespace kivrel::testing
