// sky: visibility and alpha by ray type, the constant colour, and the environment lookup of a
// linked network at coordinates of the turned ray direction with the context put back after.
#include <gtest/gtest.h>

#include <cmath>

#include "lights/lit_scene_fixture.h"
#include "scene/node_jobs.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

// "uv_probe": writes the context's (u, v) and the object-space position's x, y as RGBA.
inline void ProbeEvaluate(KtNode*, KtShaderGlobals* sg) {
  sg->out.RGBA = {sg->u, sg->v, sg->object_point.x + 10 * sg->object_point.z, sg->object_point.y};
}
inline const KtCommonMethods kProbeCommon = {nullptr, nullptr, nullptr, nullptr};
inline const KtShaderMethods kProbeShader = {ProbeEvaluate};
inline const KtNodeMethods kProbeMethods = {&kProbeCommon, &kProbeShader};

class SkyTest : public ShadingTest {
 protected:
  void SetUp() override {
    ShadingTest::SetUp();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "uv_probe", nullptr, &kProbeMethods, nullptr);
  }
  KtRGBA Eval(KtNode* sky, uint16_t ray_type, KtVector dir = {0, 0, 1}) {
    UpdateNode(sky);
    KtShaderGlobals* sg = Context();
    sg->ray_type = ray_type;
    sg->ray_dir = dir;
    sg->out_opacity = {0.5f, 0.5f, 0.5f};
    KiShaderEvaluate(sky, sg);
    opacity_ = sg->out_opacity;
    const KtRGBA out = sg->out.RGBA;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
    return out;
  }
  KtRGB opacity_{};
};

TEST_F(SkyTest, VisibilityAndAlphaFollowTheRayType) {
  const struct {
    int visibility;
    bool opaque_alpha;
    uint16_t ray_type;
    KtRGBA out;
    float opacity;
  } kCases[] = {
      {0, true, KI_RAY_CAMERA, {0, 0, 0, 0}, 0},
      {KI_RAY_CAMERA, true, KI_RAY_REFLECTION, {0, 0, 0, 0}, 0},
      {KI_RAY_CAMERA, true, KI_RAY_DIFFUSE, {0, 0, 0, 0}, 0},
      {KI_RAY_CAMERA, true, KI_RAY_CAMERA, {0.5f, 1, 1.5f, 1}, 1},
      {KI_RAY_ALL, false, KI_RAY_CAMERA, {0.5f, 1, 1.5f, 0}, 0},
      {KI_RAY_ALL, false, KI_RAY_REFLECTION, {0.5f, 1, 1.5f, 1}, 1},
  };
  for (const auto& c : kCases) {
    KtNode* sky = KiNode("sky");
    KiNodeSetRGB(sky, "color", 0.25f, 0.5f, 0.75f);
    KiNodeSetFlt(sky, "intensity", 2);
    KiNodeSetInt(sky, "visibility", c.visibility);
    KiNodeSetBool(sky, "opaque_alpha", c.opaque_alpha);
    const KtRGBA out = Eval(sky, c.ray_type);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.out[i]) << c.visibility << " " << c.ray_type << " " << i;
    EXPECT_EQ(opacity_.g, c.opacity) << c.visibility << " " << c.ray_type;
  }
}

TEST_F(SkyTest, UnlinkedColourIgnoresDirectionAnglesAndAxes) {
  KtNode* sky = KiNode("sky");
  KiNodeSetRGB(sky, "color", 0.25f, 0.5f, 0.75f);
  KiNodeSetFlt(sky, "X_angle", 30);
  KiNodeSetVec(sky, "Y", 0, 0, 0);
  for (KtVector d : {KtVector{0, 0, 1}, KtVector{1, 0, 0}, KtVector{0, -1, 0}}) {
    const KtRGBA out = Eval(sky, KI_RAY_REFLECTION, d);
    EXPECT_EQ(out.r, 0.25f);
    EXPECT_EQ(out.b, 0.75f);
  }
}

// The linked network sees (u, v) of the turned direction and the position (u, v, 0); the
// context's own coordinates come back afterwards.
TEST_F(SkyTest, LinkedColourIsLookedUpAtTheTurnedDirection) {
  KtNode* sky = KiNode("sky");
  KiNodeSetStr(sky, "format", "latlong");
  KiNodeLink(KiNode("uv_probe"), "color", sky);
  UpdateNode(sky);
  KtShaderGlobals* sg = Context();
  const KtVector d = {0.6f, 0, 0.8f};
  sg->ray_dir = d;
  sg->u = 7;
  sg->v = 8;
  sg->object_point = {1, 2, 3};
  KiShaderEvaluate(sky, sg);
  float u, v;
  KiMappingLatLong(&d, &u, &v);
  EXPECT_NEAR(sg->out.RGBA.r, u, 1e-6f);
  EXPECT_NEAR(sg->out.RGBA.g, v, 1e-6f);
  EXPECT_NEAR(sg->out.RGBA.b, u, 1e-6f);  // object point x = u, z = 0
  EXPECT_NEAR(sg->out.RGBA.a, 1, 0);      // alpha of an opaque camera ray
  EXPECT_EQ(sg->u, 7);
  EXPECT_EQ(sg->v, 8);
  EXPECT_EQ(sg->object_point.z, 3);
}

// Y_angle 90 turns the environment about the vertical: looking along +z sees what -x showed
// (Ry turns z towards -x, the opposite sense of the other two angles); the axes swap directions.
TEST_F(SkyTest, AnglesAndAxesTurnTheLookup) {
  auto lookup = [&](const char* param, float angle, KtVector dir) {
    KtNode* sky = KiNode("sky");
    KiNodeSetStr(sky, "format", "latlong");
    KiNodeSetFlt(sky, param, angle);
    KiNodeLink(KiNode("uv_probe"), "color", sky);
    return Eval(sky, KI_RAY_CAMERA, dir);
  };
  const KtRGBA plus_z = lookup("Y_angle", 0, {0, 0, 1}), minus_x = lookup("Y_angle", 0, {-1, 0, 0});
  const KtRGBA turned = lookup("Y_angle", 90, {0, 0, 1});
  EXPECT_NEAR(turned.r, minus_x.r, 1e-6f);
  EXPECT_NEAR(turned.g, minus_x.g, 1e-6f);
  EXPECT_NE(turned.r, plus_z.r);
  // Z_angle 90 with rows (c, s), (-s, c): +x goes to +y.
  const KtRGBA up = lookup("Z_angle", 0, {0, 1, 0}), z_turned = lookup("Z_angle", 90, {1, 0, 0});
  EXPECT_NEAR(z_turned.g, up.g, 1e-6f);

  KtNode* swapped = KiNode("sky");
  KiNodeSetStr(swapped, "format", "latlong");
  KiNodeSetVec(swapped, "X", 0, 0, 1);
  KiNodeSetVec(swapped, "Z", 1, 0, 0);
  KiNodeLink(KiNode("uv_probe"), "color", swapped);
  const KtRGBA via_axes = Eval(swapped, KI_RAY_CAMERA, {1, 0, 0});
  EXPECT_NEAR(via_axes.r, plus_z.r, 1e-6f);
  EXPECT_NEAR(via_axes.g, plus_z.g, 1e-6f);
}

// Axes that take the direction to zero give black, not NaN; an unknown format gives (0, 0).
TEST_F(SkyTest, DegenerateAxesAndFormatsStayFinite) {
  KtNode* sky = KiNode("sky");
  for (const char* axis : {"X", "Y", "Z"}) KiNodeSetVec(sky, axis, 0, 0, 0);
  KiNodeLink(KiNode("uv_probe"), "color", sky);
  const KtRGBA zero = Eval(sky, KI_RAY_CAMERA);
  EXPECT_EQ(zero.r, 0);
  EXPECT_EQ(zero.a, 1);

  KtNode* odd = KiNode("sky");
  KiNodeLink(KiNode("uv_probe"), "color", odd);
  static_cast<KtParamValue*>(odd->values)[4].INT = 7;  // "format", past the enumeration
  const KtRGBA none = Eval(odd, KI_RAY_CAMERA, {0.6f, 0, 0.8f});
  EXPECT_EQ(none.r, 0);
  EXPECT_EQ(none.g, 0);
}

// A white sky lights a default lambert sphere to its Kd through one diffuse bounce, wherever
// the camera sees it; without the bounce the sphere is black. Each view loads the scene into a
// fresh session: a second load into the same one would add a second sphere on the first, whose
// surface then blocks a share of the bounce rays of the other.
class SkyLighting : public LitScene {
 protected:
  float Fresh(const std::string& scene, const std::string& camera) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    return MeanPixel(scene, camera);
  }
};

TEST_F(SkyLighting, WhiteSkyGivesTheDiffuseAlbedo) {
  const std::string scene = R"(
options { xres 4 yres 4 AA_samples 8 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture"
  background "white" GI_diffuse_depth 1 }
box_filter { name filt }
sky { name white }
lambert { name grey }
sphere { center 0 0 0 radius 1 shader 1 1 NODE grey }
)";
  auto camera = [](const char* view) {
    return std::string("ortho_camera { name cam ") + view +
           " screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }\n";
  };
  for (const char* view : {"position 0 0 5 look_at 0 0 0", "position 3 4 0 look_at 0 0 0"})
    EXPECT_NEAR(Fresh(scene, camera(view)), 0.7f, 1e-4f) << view;
  std::string direct_only = scene;
  direct_only.replace(direct_only.find("GI_diffuse_depth 1"), 18, "GI_diffuse_depth 0");
  EXPECT_NEAR(Fresh(direct_only, camera("position 0 0 5 look_at 0 0 0")), 0, 1e-6f);
}

}  // namespace
}  // namespace kivrel::testing
