// Diffuse light gathered by rays and by the light loop: a furnace of emitting walls, a floor
// under a white background, the BSDF gatherer, the MIS evaluation leaving the light loop as it
// was, and the lighting calls a host makes without a camera ray.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "bsdf/diffuse.h"
#include "lights/lit_scene_fixture.h"
#include "trace/hit_data.h"
#include "trace/lighting.h"
#include "trace/test_lights.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;

// "test_glow": emits "emission" and reflects "albedo" of the indirect diffuse light.
void GlowParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamFlt(params, -1, "emission", 1);
  KiNodeParamFlt(params, -1, "albedo", 0.5f);
}
void GlowEvaluate(KtNode* node, KtShaderGlobals* sg) {
  const float e = KiShaderEvalParamFuncFlt(sg, node, 0), a = KiShaderEvalParamFuncFlt(sg, node, 1);
  const KtRGB in = KiIndirectDiffuse(&sg->normal_facing, sg);
  sg->out.RGB = {e + a * in.r, e + a * in.g, e + a * in.b};
}

// "test_gather": mode 0 gathers with a Lambertian lobe, mode 1 with the same lobe posing as a
// refraction lobe, mode 2 walks the light loop and reports (1 when every MIS evaluation left
// the sample's fields as it found them, the number of samples, the direct light).
enum GatherMode { kLambert, kRefraction, kRestores };

bool SameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

KtRGB WalkLights(KtShaderGlobals* sg, Bsdf* b) {
  KiLightsPrepare(sg);
  float same = 1, n = 0;
  KtRGB sum = {0, 0, 0};
  while (KiLightsGetSample(sg)) {
    const KtShaderGlobals before = *sg;
    const LightSampleState state = sg->hit_data->light_loop.current;
    sum += EvaluateLightSample(sg, b);
    const bool kept = SameBytes(&before.light_dir, &sg->light_dir, sizeof(KtVector)) &&
                      SameBytes(&before.light_radiance, &sg->light_radiance, sizeof(KtRGB)) &&
                      before.light_sample_weight == sg->light_sample_weight &&
                      before.light_distance == sg->light_distance && before.light == sg->light &&
                      SameBytes(&state, &sg->hit_data->light_loop.current, sizeof state);
    if (!kept) same = 0;
    n += 1;
  }
  return {same, n, sum.r};
}

void GatherParams(KtList* params, KtMetaDataStore*) { KiNodeParamInt(params, -1, "mode", kLambert); }
void GatherEvaluate(KtNode* node, KtShaderGlobals* sg) {
  OrenNayarBsdf lobe(sg->normal_facing, sg->geo_normal_facing, 0, FrameKind::kPolar);
  switch (KiShaderEvalParamFuncInt(sg, node, 0)) {
    case kLambert:
      sg->out.RGB = IntegrateBsdf(sg, &lobe);
      break;
    case kRefraction:
      lobe.ray_type = KI_RAY_REFRACTION;
      sg->out.RGB = IntegrateBsdf(sg, &lobe);
      break;
    case kRestores:
      sg->out.RGB = WalkLights(sg, &lobe);
      break;
  }
}

// "test_uv": its surface coordinates as its colour.
void UvEvaluate(KtNode*, KtShaderGlobals* sg) { sg->out.RGB = {sg->u, sg->v, 0}; }

const KtCommonMethods kGlowCommon = {GlowParams, nullptr, nullptr, nullptr};
const KtShaderMethods kGlowShader = {GlowEvaluate};
const KtNodeMethods kGlowMethods = {&kGlowCommon, &kGlowShader};
const KtCommonMethods kUvCommon = {nullptr, nullptr, nullptr, nullptr};
const KtShaderMethods kUvShader = {UvEvaluate};
const KtNodeMethods kUvMethods = {&kUvCommon, &kUvShader};
const KtCommonMethods kGatherCommon = {GatherParams, nullptr, nullptr, nullptr};
const KtShaderMethods kGatherShader = {GatherEvaluate};
const KtNodeMethods kGatherMethods = {&kGatherCommon, &kGatherShader};

// Seen from its centre, a sphere of radius 10 whose walls glow.
constexpr char kFurnace[] = R"(
options { xres 4 yres 4 AA_samples 1 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
ortho_camera { name cam position 0 0 0 look_at 0 0 -1 screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }
test_glow { name glow }
sphere { center 0 0 0 radius 10 shader 1 1 NODE glow }
)";

const char kWhiteBackground[] = "options { background \"sky\" GI_diffuse_depth 1 }\nflat { name sky }\n";

class DiffuseLighting : public LitScene {
 protected:
  void Restart() {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTestLights();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_glow", nullptr, &kGlowMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_gather", nullptr, &kGatherMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_uv", nullptr, &kUvMethods, nullptr);
  }
  KtRGB Render(const std::string& scene, const std::string& extra) {
    Restart();
    return MeanColor(scene, extra);
  }
  // The floor shaded by test_gather in the given mode.
  KtRGB Gather(GatherMode mode, const std::string& extra) {
    std::string scene = kWhiteFloor;
    const std::string lambert = "lambert { name white Kd 1 }";
    scene.replace(scene.find(lambert), lambert.size(),
                  "test_gather { name white mode " + std::to_string(mode) + " }");
    return Render(scene, extra);
  }
  // After a free render of the floor with the extra text.
  void Prepare(const std::string& extra) {
    Restart();
    ASSERT_TRUE(Load(kWhiteFloor + extra));
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  }
};

// Every bounce adds the albedo's share of the walls' light: 1, 1 + 1/2, 1 + 1/2 + 1/4 + 1/8.
TEST_F(DiffuseLighting, AGlowingFurnaceAddsOneBouncePerDepth) {
  const struct {
    int depth;
    float expected;
  } kCases[] = {{0, 1}, {1, 1.5f}, {3, 1.875f}};
  for (const auto& c : kCases) {
    const std::string options = "options { GI_diffuse_depth " + std::to_string(c.depth) + " }";
    EXPECT_NEAR(Render(kFurnace, options).r, c.expected, 1e-5f) << c.depth;
  }
}

// Every ray of the floor sees the white background, whatever the sampler draws.
TEST_F(DiffuseLighting, AWhiteBackgroundLightsTheFloorByItsAlbedo) {
  EXPECT_NEAR(Render(kWhiteFloor, kWhiteBackground).r, 1, 1e-5f);
  EXPECT_NEAR(Render(kWhiteFloor, std::string(kWhiteBackground) + "options { GI_diffuse_depth 0 }").r, 0, 0);
  EXPECT_NEAR(Gather(kLambert, kWhiteBackground).r, 1, 1e-5f);
  EXPECT_EQ(Gather(kLambert, std::string(kWhiteBackground) + "options { GI_diffuse_samples 0 }").r, 0);
  EXPECT_EQ(Gather(kRefraction, kWhiteBackground).r, 0);
}

// Under a white dome a Lambertian floor reflects its albedo, with light and BSDF samples
// weighed against each other however few there are.
TEST_F(DiffuseLighting, ALambertianFloorUnderAWhiteDomeShowsItsAlbedo) {
  for (int samples : {1, 4}) {
    std::string scene = kWhiteFloor;
    const std::string lambert = "lambert { name white Kd 1 }";
    scene.replace(scene.find(lambert), lambert.size(), "lambert { name white Kd 0.6 }");
    const std::string dome = "skydome_light { intensity 1 samples " + std::to_string(samples) + " }";
    EXPECT_NEAR(Render(scene, dome).r, 0.6f, 0.006f) << samples;
  }
}

TEST_F(DiffuseLighting, LightSampleEvaluationLeavesTheLoopAsItWas) {
  const KtRGB c = Gather(kRestores, "test_square { intensity 10 samples 2 }");
  EXPECT_EQ(c.r, 1);
  EXPECT_EQ(c.g, 4);
  EXPECT_NEAR(c.b, 2.5f * 0.239456f, 0.05f);
}

// Without a camera ray: the direct part as a white Lambertian surface reflects it (1/pi for
// unit light along the normal), the indirect part as irradiance (pi under a white background).
TEST_F(DiffuseLighting, IrradianceAtAPointWithoutACameraRay) {
  const KtPoint P = {0, 0, 0};
  const KtVector N = {0, 0, 1};
  EXPECT_EQ(KiIrradiance(&P, &N, 0, 0).r, 0) << "before the first render";
  Prepare("test_point { position 0 0 9 intensity 81 }");
  EXPECT_NEAR(KiIrradiance(&P, &N, 0, 0).r, 1 / kPi, 1e-6f);
  EXPECT_NEAR(KiIrradiance(&P, &N, 0, 7).r, 1 / kPi, 1e-6f);
  EXPECT_EQ(KiIrradiance(&P, &N, 200, 0).r, 0) << "past the thread records";
  Prepare(kWhiteBackground);
  EXPECT_NEAR(KiIrradiance(&P, &N, 0, 0).r, kPi, 1e-5f);
}

// A white Lambertian floor shows the irradiance over pi, which is what KiIrradiance gives for
// the direct part.
TEST_F(DiffuseLighting, LambertOfAlbedoOneShowsTheIrradianceOverPi) {
  const std::string light = "point_light { position 0 0 2 intensity 10 }";
  const float pixel = Render(kWhiteFloor, light).r;
  EXPECT_NEAR(pixel, 10 / (4 * kPi), 1e-6f);
  Prepare(light);
  const KtPoint P = {0, 0, 0};
  const KtVector N = {0, 0, 1};
  EXPECT_NEAR(KiIrradiance(&P, &N, 0, 0).r, pixel, 1e-6f);
}

// A host's context has no hit data until the lighting calls make it.
TEST_F(DiffuseLighting, AHostContextIsLitThroughTheLoop) {
  Prepare("point_light { name lamp position 0 0 2 intensity 10 }");
  KtNode* lamp = KiNodeLookUpByName("lamp");
  KtShaderGlobals* sg = KiShaderGlobals();
  ASSERT_EQ(sg->hit_data, nullptr);
  sg->normal = sg->normal_facing = sg->geo_normal = sg->geo_normal_facing = sg->normal_unbumped = {0, 0, 1};
  sg->ray_dir = {0, 0, -1};
  sg->lights = &lamp;
  sg->light_count = 1;
  const KtVector N = {0, 0, 1};
  EXPECT_NEAR(KiDirectDiffuse(&N, sg).r, 10 / (4 * kPi), 1e-6f);
  EXPECT_NE(sg->hit_data, nullptr);
  EXPECT_NEAR(KiLightsGetShadowMatte(sg).r, 0, 0);
  KiShaderGlobalsDestroy(sg);
}

TEST_F(DiffuseLighting, RadianceOfAShaderAtAPoint) {
  Prepare("flat { name paint color 0.25 0.5 0.75 }");
  const KtPoint P = {1, 2, 0};
  const KtVector N = {0, 0, 1}, dir = {0, 0, 1};
  KtNode* paint = KiNodeLookUpByName("paint");
  const KtRGB c = KiRadiance(&P, &dir, &N, nullptr, 0, 0.5f, 0.5f, paint, 0, 0);
  EXPECT_EQ(c.r, 0.25f);
  EXPECT_EQ(c.g, 0.5f);
  EXPECT_EQ(c.b, 0.75f);
  EXPECT_EQ(KiRadiance(&P, &dir, &N, nullptr, 0, 0.5f, 0.5f, paint, 128, 0).r, 0);
  EXPECT_EQ(KiRadiance(&P, &dir, &N, nullptr, 0, 0.5f, 0.5f, nullptr, 0, 0).r, 0);
}

// On a mesh the barycentric pair is turned into the mesh's uvs; elsewhere it is used as it is.
TEST_F(DiffuseLighting, RadianceOnAMeshReadsItsUvs) {
  Prepare(
      "test_uv { name uv }\n"
      "polymesh { name card nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT 0 0 1 1 0 1 1 1 1 0 1 "
      "1\n"
      "  uvlist 4 1 POINT2 0 0 1 0 1 1 0 1 uvidxs 4 1 UINT 0 1 2 3 shader 1 1 NODE uv }");
  KtNode* uv = KiNodeLookUpByName("uv");
  KtNode* card = KiNodeLookUpByName("card");
  const KtPoint P = {0.75f, 0.25f, 1};
  const KtVector N = {0, 0, 1}, dir = {0, 0, 1};
  const KtRGB on_mesh = KiRadiance(&P, &dir, &N, card, 0, 0.5f, 0.25f, uv, 0, 0);
  EXPECT_NEAR(on_mesh.r, 0.75f, 1e-6f);
  EXPECT_NEAR(on_mesh.g, 0.25f, 1e-6f);
  const KtRGB free = KiRadiance(&P, &dir, &N, nullptr, 0, 0.5f, 0.25f, uv, 0, 0);
  EXPECT_EQ(free.r, 0.5f);
  EXPECT_EQ(free.g, 0.25f);
}

}  // namespace
}  // namespace kivrel::testing
