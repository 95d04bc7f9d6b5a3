// utility: the base colours of its modes, its ray filters and opacity, the atmosphere and the
// shading models, on hand-made contexts and on a lit floor.
#include <gtest/gtest.h>

#include <string>

#include "scene/node_entry.h"
#include "scene/node_jobs.h"
#include "shaders/shader_floor.h"
#include "shaders/utility_colors.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

// Builds utility nodes and checks the colours they write, first on shader contexts filled in by
// hand and then on a floor traced with real lights. In the hand-made cases Utility makes the node,
// Hit fills a context, and Shade updates the node before evaluating it and returns the colour.
// Loops call Done after their checks, so each turn starts from a new context. The sentinel is
// preset in the output and lies outside the colours expected here, so finding it again means that
// the node wrote nothing.
const KtRGB kSentinel = {7, 7, 7};

void ExpectRGB(const KtRGB& c, const KtRGB& e, const std::string& what, float tol = 1e-6f) {
  EXPECT_NEAR(c.r, e.r, tol) << what;
  EXPECT_NEAR(c.g, e.g, tol) << what;
  EXPECT_NEAR(c.b, e.b, tol) << what;
}

class UtilityTest : public ShadingTest {
 protected:
  KtNode* Utility(const char* color_mode, const char* shade_mode = "flat") {
    KtNode* n = KiNode("utility");
    KiNodeSetStr(n, "color_mode", color_mode);
    KiNodeSetStr(n, "shade_mode", shade_mode);
    return n;
  }
  // A camera hit facing +z at (u, v) = (0.25, 0.75), without derivatives or object.
  KtShaderGlobals* Hit(uint16_t ray_type = KI_RAY_CAMERA) {
    KtShaderGlobals* sg = Context();
    sg->ray_type = ray_type;
    // Unit length, with a dot product of -0.8 with the normal, so the facing ratio is 0.8.
    sg->ray_dir = {0.6f, 0, -0.8f};
    sg->normal = sg->normal_facing = sg->normal_unbumped = {0, 0, 1};
    sg->geo_normal = sg->geo_normal_facing = {0, 0, 1};
    // u, v and the two barycentrics all differ, so a mode that reads the wrong pair fails.
    sg->u = 0.25f;
    sg->v = 0.75f;
    sg->bary_u = 0.125f;
    sg->bary_v = 0.5f;
    sg->out.RGB = kSentinel;
    return sg;
  }
  // Updates the node on every call, so parameters set since the last one take effect. The colour
  // is returned by value and outlives Done; other outputs must be read from the context before it.
  KtRGB Shade(KtNode* node, KtShaderGlobals* sg) {
    UpdateNode(node);
    KiShaderEvaluate(node, sg);
    return sg->out.RGB;
  }
  // Pointers obtained from Hit are dead after this.
  void Done() {
    KiShaderGlobalsDestroy(sg_);
    sg_ = nullptr;
  }
};

// Directions are stored as 0.5 + 0.5 * component: the normal (0, 0, 1) gives (0.5, 0.5, 1), and a
// zero vector gives mid grey.
TEST_F(UtilityTest, ModesGiveTheirQuantity) {
  const struct {
    const char* mode;
    KtRGB color;
  } kCases[] = {
      {"n", {0.5f, 0.5f, 1}},
      {"ng", {0.5f, 0.5f, 1}},
      {"ns", {0.5f, 0.5f, 1}},
      {"uv", {0.25f, 0.75f, 0}},
      {"u", {0.25f, 0.25f, 0.25f}},
      {"bary", {0.125f, 0.5f, 0}},
      {"dpdu", {0.5f, 0.5f, 0.5f}},        // zero derivative
      {"bad_uvs", {1, 0, 1}},              // zero derivatives
      {"p", {0.5f, 0.5f, 0.5f}},           // no object
      {"id", {0.5f, 0.5f, 0.5f}},          // no object
      {"obj", {1, 0.05f, 0.05f}},          // no object: hash 0
      {"edgelength", {0.7f, 0.7f, 0.7f}},  // not a mesh
      {"pixelerror", {0.7f, 0.7f, 0.7f}},
      {"nlights", {0, 0, 0}},   // an empty light list
      {"bumpdiff", {0, 0, 1}},  // unbumped
  };
  for (const auto& c : kCases) {
    ExpectRGB(Shade(Utility(c.mode), Hit()), c.color, c.mode, 1e-6f);
    Done();
  }
}

TEST_F(UtilityTest, NormalsAreEncodedAndDerivativesNormalised) {
  KtShaderGlobals* sg = Hit();
  sg->normal = {0, -1, 0};
  sg->geo_normal = {1, 0, 0};
  // Scaled to unit length before encoding: (0, 0, -4) becomes (0, 0, -1), hence blue 0. Likewise
  // (3, 0, 4) becomes (0.6, 0, 0.8), hence (0.8, 0.5, 0.9).
  sg->dp_du = {0, 0, -4};
  sg->dp_dv = {3, 0, 4};
  ExpectRGB(Shade(Utility("n"), sg), {0.5f, 0, 0.5f}, "n");
  ExpectRGB(Shade(Utility("ng"), sg), {1, 0.5f, 0.5f}, "ng");
  ExpectRGB(Shade(Utility("dpdu"), sg), {0.5f, 0.5f, 0}, "dpdu");
  ExpectRGB(Shade(Utility("dpdv"), sg), {0.8f, 0.5f, 0.9f}, "dpdv");
  ExpectRGB(Shade(Utility("bad_uvs"), sg), {0, 0, 0}, "good derivatives");
  // Blue marks a NaN, distinct from the magenta of zero derivatives and the black of good ones.
  sg->dp_dv = {0, __builtin_nanf(""), 0};
  ExpectRGB(Shade(Utility("bad_uvs"), sg), {0, 0, 1}, "NaN derivative");
  // A normal bent by 30 degrees is a third of a right angle: a third of the way from the
  // second stop (0, 0.5, 1) to green.
  sg->normal = {0, 0.5f, 0.8660254f};
  sg->normal_unbumped = {0, 0, 1};
  // Green is 0.5 + 0.5 / 3 and blue 1 - 1 / 3, both 2/3.
  ExpectRGB(Shade(Utility("bumpdiff"), sg), {0, 2.0f / 3, 2.0f / 3}, "bumpdiff", 1e-5f);
}

TEST_F(UtilityTest, RampsAndHashColours) {
  // The stops are unevenly spaced, so the blend must use their positions: 0.75 is halfway from 0.5
  // to 1. Outside the stops the end colours hold.
  const float t[] = {0.25f, 0.5f, 1, 4, 16};
  const KtRGB c[] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0.5f, 0.1f}, {0, 0, 1}};
  ExpectRGB(Ramp(0.75f, t, c, 5), {0.5f, 1, 0}, "between yellow and green");
  ExpectRGB(Ramp(0.1f, t, c, 5), c[0], "below");
  ExpectRGB(Ramp(20, t, c, 5), c[4], "above");
  ExpectRGB(Ramp(4, t, c, 5), c[3], "on a stop");
  // Hue from the top half, value from bits 8 to 15, saturation from the low byte.
  ExpectRGB(HashColor(0), {1, 0.05f, 0.05f}, "red");
  ExpectRGB(HashColor(0x80000000u), {0.05f, 1, 1}, "cyan");
  // Value falls from 1 at byte 0 to 0.5 at byte 255. Saturation stays at 0.95, so the weak
  // channels are 0.5 * 0.05 = 0.025.
  ExpectRGB(HashColor(0x0000FF00u), {0.5f, 0.025f, 0.025f}, "dark red");
}

TEST_F(UtilityTest, TheFacingRatioIsForCameraRaysOnly) {
  KtNode* node = Utility("color", "ndoteye");
  KiNodeSetRGB(node, "color", 1, 0.5f, 0.25f);
  ExpectRGB(Shade(node, Hit()), {0.8f, 0.4f, 0.2f}, "camera");
  Done();
  // The last type has the camera bit set beside another, and it still doesn't count as a camera
  // ray.
  for (int type : {KI_RAY_REFLECTION, KI_RAY_DIFFUSE, KI_RAY_CAMERA | KI_RAY_REFLECTION}) {
    ExpectRGB(Shade(node, Hit(uint16_t(type))), kSentinel, std::to_string(type));
    Done();
  }
  node = Utility("color", "lambert");
  ExpectRGB(Shade(node, Hit(KI_RAY_SHADOW)), kSentinel, "lambert on a shadow ray");
  Done();
  ExpectRGB(Shade(Utility("color", "flat"), Hit(KI_RAY_SHADOW)), {1, 1, 1}, "flat on a shadow ray");
}

TEST_F(UtilityTest, OpacityIsReadOnlyOnObjectsThatAreNotOpaque) {
  KtNode* sphere = KiNode("sphere");
  KtNode* node = Utility("color");
  KiNodeSetFlt(node, "opacity", 0.25f);
  for (bool opaque : {true, false}) {
    KiNodeSetBool(sphere, "opaque", opaque);
    KtShaderGlobals* sg = Hit();
    sg->object = sphere;
    // The returned colour is ignored; the opacity is read from the context, before Done destroys
    // it.
    Shade(node, sg);
    const float o = opaque ? 1 : 0.25f;
    ExpectRGB(sg->out_opacity, {o, o, o}, opaque ? "opaque" : "not opaque");
    Done();
  }
  // Without an object to ask, the node's 0.25 is ignored and the result is fully opaque.
  KtShaderGlobals* sg = Hit();
  Shade(node, sg);
  ExpectRGB(sg->out_opacity, {1, 1, 1}, "no object");
}

TEST_F(UtilityTest, AsTheAtmosphereItIsGreyToTheCamera) {
  for (int type : {KI_RAY_CAMERA, KI_RAY_REFLECTION}) {
    KtShaderGlobals* sg = Hit(uint16_t(type));
    sg->context_kind = KI_CTX_VOLUME;
    // Other rays get black written, not the untouched sentinel, and the "uv" mode plays no part.
    const float g = type == KI_RAY_CAMERA ? 0.5f : 0;
    ExpectRGB(Shade(Utility("uv"), sg), {g, g, g}, "colour");
    ExpectRGB(sg->volume_added, {g, g, g}, "added");
    Done();
  }
}

// Without its block (as when its allocation failed) the node writes nothing: the type's own
// finish takes the block away from an updated node.
TEST_F(UtilityTest, WithoutItsBlockTheOutputIsLeftAlone) {
  KtNode* node = Utility("uv");
  UpdateNode(node);
  node->getNodeEntry()->cmethods->finish(node);
  // If the block were still there, the check below would prove nothing.
  ASSERT_EQ(KiNodeGetLocalData(node), nullptr);
  KtShaderGlobals* sg = Hit();
  // Evaluated directly, because Shade would update the node first.
  KiShaderEvaluate(node, sg);
  ExpectRGB(sg->out.RGB, kSentinel, "untouched");
}

class UtilityFloor : public ShaderFloor {
 protected:
  KtRGB Floor(const std::string& utility, const std::string& extra) {
    // The qualified name is needed: this Floor hides the base's, and an unqualified call would
    // recurse.
    return ShaderFloor::Floor("utility { name white " + utility + " }", extra);
  }
};

TEST_F(UtilityFloor, FlatNormalsFacingUp) {
  ExpectRGB(Floor("color_mode \"n\" shade_mode \"flat\"", ""), {0.5f, 0.5f, 1}, "n");
  ExpectRGB(Floor("", ""), {1, 1, 1}, "default: white at normal incidence");
}

TEST_F(UtilityFloor, LitModes) {
  const std::string light = "point_light { position 0 0 2 intensity 10 }\n";
  const std::string dull = "point_light { position 0 0 2 intensity 10 affect_specular false }\n";
  // A Lambert surface of albedo 0.7 under intensity 10 at distance 2: 0.7 / pi * 10 / 4, about
  // 0.557.
  const float diffuse = 0.7f * 10 / (4 * 3.14159265f);
  EXPECT_NEAR(Floor("shade_mode \"lambert\"", light).r, diffuse, 1e-5f);
  // Without specular light and with nothing to reflect the highlight is black.
  EXPECT_NEAR(Floor("shade_mode \"plastic\"", dull).r, diffuse, 1e-5f);
  // The same light with its specular part on must add a visible highlight to the diffuse term.
  EXPECT_GT(Floor("shade_mode \"plastic\"", light).r, diffuse + 0.01f);
  // A tolerance of 0 asks for exactly 1: with nothing overhead, no occlusion ray may be blocked.
  EXPECT_NEAR(Floor("shade_mode \"ambocc\"", "").r, 1, 0);
  EXPECT_NEAR(Floor("shade_mode \"ambocc\"", kHiddenCeiling).r, 0, 1e-6f);
  // The ceiling is farther off than 0.1, so it no longer occludes.
  EXPECT_NEAR(Floor("shade_mode \"ambocc\" ao_distance 0.1", kHiddenCeiling).r, 1, 0);
}

TEST_F(UtilityFloor, LightCounts) {
  const std::string two = "point_light { position 0 0 2 }\npoint_light { position 0 0 3 }\n";
  // Both lights reach the point, which gives the full count's red. Without lights the result is
  // black, as with the empty list in the hand-made context.
  ExpectRGB(Floor("color_mode \"nlights\" shade_mode \"flat\"", two), {1, 0, 0}, "all lights");
  ExpectRGB(Floor("color_mode \"nlights\" shade_mode \"flat\"", ""), {0, 0, 0}, "none");
}

}  // namespace
}  // namespace kivrel::testing
