// lambert: the early ends of its evaluation, and the direct and indirect parts written to AOVs
// of their own.
#include <gtest/gtest.h>

#include <string>

#include "lights/lit_scene_fixture.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class LambertTest : public ShadingTest {};

// Nothing to light: a shadow ray and a clear surface write only the opacity; a black surface
// is black without running the light loop.
TEST_F(LambertTest, EndsEarlyWhenThereIsNothingToLight) {
  const KtRGB sentinel = {7, 7, 7};
  const struct {
    const char* what;
    uint16_t ray_type;
    float kd;
    KtRGB opacity;
    KtRGB color, out_opacity;
  } kCases[] = {
      {"shadow ray", KI_RAY_SHADOW, 1, {0.5f, 0.5f, 0.5f}, sentinel, {0.5f, 0.5f, 0.5f}},
      {"clear", KI_RAY_CAMERA, 1, {0, 0, 0}, sentinel, {0, 0, 0}},
      {"black", KI_RAY_CAMERA, 0, {1, 0.5f, 1}, {0, 0, 0}, {1, 0.5f, 1}},
  };
  for (const auto& c : kCases) {
    KtNode* lambert = KiNode("lambert");
    KiNodeSetFlt(lambert, "Kd", c.kd);
    KiNodeSetRGB(lambert, "opacity", c.opacity.r, c.opacity.g, c.opacity.b);
    KtShaderGlobals* sg = Context();
    sg->ray_type = c.ray_type;
    sg->out.RGB = sentinel;
    KiShaderEvaluate(lambert, sg);
    EXPECT_EQ(sg->out.RGB.r, c.color.r) << c.what;
    EXPECT_EQ(sg->out.RGB.g, c.color.g) << c.what;
    EXPECT_EQ(sg->out_opacity.g, c.out_opacity.g) << c.what;
    EXPECT_EQ(sg->hit_data->light_loop.records, nullptr) << c.what;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
}

class LambertAovs : public LitScene {
 protected:
  // The floor's image of one AOV, in a fresh session.
  float Aov(const char* aov, const std::string& extra) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    std::string scene = kWhiteFloor;
    const std::string beauty = "RGBA RGBA filt capture";
    scene.replace(scene.find(beauty), beauty.size(), std::string(aov) + " RGB filt capture");
    return MeanPixel(scene, extra);
  }
};

TEST_F(LambertAovs, DirectAndIndirectPartsHaveAovsOfTheirOwn) {
  const std::string light = "point_light { position 0 0 2 intensity 10 }\n";
  const std::string sky = "options { background \"sky\" GI_diffuse_depth 1 }\nflat { name sky }\n";
  EXPECT_NEAR(Aov("direct_diffuse", light + sky), 10 / (4 * 3.14159265f), 1e-6f);
  EXPECT_NEAR(Aov("indirect_diffuse", light + sky), 1, 1e-5f);
  EXPECT_NEAR(Aov("indirect_diffuse", light), 0, 0);
}

}  // namespace
}  // namespace kivrel::testing
