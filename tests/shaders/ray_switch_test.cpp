// ray_switch: each kind of ray gets its own input; anything else is transparent black.
#include <gtest/gtest.h>

#include <string>

#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

// Evaluates one node once per table row, each time on a context requested for that row with its
// ray type set, and tells which input was chosen by the colour that comes out.
class RaySwitchTest : public ShadingTest {};

TEST_F(RaySwitchTest, EachRayTypeGetsItsInput) {
  const char* kInputs[] = {"camera", "shadow", "reflection", "refraction", "diffuse", "glossy"};
  KtNode* node = KiNode("ray_switch");
  // Red carries the input's index, so a refraction ray must return 3. Camera's red is 0, as in
  // transparent black, so only green and alpha tell those two apart.
  for (int i = 0; i < 6; ++i) KiNodeSetRGBA(node, kInputs[i], float(i), 0.5f, 0.25f, 0.125f);
  // A linked input runs its source on the same context.
  ASSERT_TRUE(KiNodeLink(Constant("constant_rgba", 9, 8, 7, 6), "glossy", node));
  const struct {
    int ray_type;
    KtRGBA out;
  } kCases[] = {
      {KI_RAY_CAMERA, {0, 0.5f, 0.25f, 0.125f}},     {KI_RAY_SHADOW, {1, 0.5f, 0.25f, 0.125f}},
      {KI_RAY_REFLECTION, {2, 0.5f, 0.25f, 0.125f}}, {KI_RAY_REFRACTION, {3, 0.5f, 0.25f, 0.125f}},
      {KI_RAY_DIFFUSE, {4, 0.5f, 0.25f, 0.125f}},    {KI_RAY_GLOSSY, {9, 8, 7, 6}},
      {KI_RAY_CAMERA | KI_RAY_SHADOW, {0, 0, 0, 0}}, {KI_RAY_SUBSURFACE, {0, 0, 0, 0}},
  };
  // The row with camera and shadow both set expects zeros: the type must match as a whole value,
  // not bit by bit.
  for (const auto& c : kCases) {
    KtShaderGlobals* sg = Context();
    sg->ray_type = uint16_t(c.ray_type);
    // A preset value that must survive the evaluation, showing that the node leaves the opacity
    // alone.
    sg->out_opacity = {0.5f, 0.5f, 0.5f};
    KiShaderEvaluate(node, sg);
    const std::string what = std::to_string(c.ray_type);
    EXPECT_EQ(sg->out.RGBA.r, c.out.r) << what;
    EXPECT_EQ(sg->out.RGBA.g, c.out.g) << what;
    EXPECT_EQ(sg->out.RGBA.a, c.out.a) << what;
    EXPECT_EQ(sg->out_opacity.r, 0.5f) << what;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
}

}  // namespace
}  // namespace kivrel::testing
