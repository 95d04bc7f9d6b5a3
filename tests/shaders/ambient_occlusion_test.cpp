// ambient_occlusion: the floor under an unseen ceiling, and the early ends on hand-made
// contexts.
#include <gtest/gtest.h>

#include <string>

#include "shaders/shader_floor.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class AmbientOcclusionFloor : public ShaderFloor {
 protected:
  float Occlusion(const std::string& params, const std::string& extra) {
    return Floor("ambient_occlusion { name white black 0.2 0.2 0.2 " + params + " }", extra).r;
  }
};

TEST_F(AmbientOcclusionFloor, BlendsByTheBlockedShare) {
  const struct {
    const char* params;
    bool ceiling;
    float value;
  } kCases[] = {
      {"", false, 1},
      {"", true, 0.2f},
      {"far_clip 0.1", true, 1},         // out of reach
      {"samples 0", true, 1},            // no sampler, no samples
      {"spread 2", true, 0.2f},          // as a hemisphere
      {"spread -1", true, 0.2f},         // straight up only
      {"invert_normals true", true, 1},  // looking down at nothing
      {"self_only true", true, 1},       // the ceiling is another object
      {"white 0.5 0.5 0.5", false, 0.5f},
  };
  for (const auto& c : kCases)
    EXPECT_NEAR(Occlusion(c.params, c.ceiling ? kHiddenCeiling : ""), c.value, 1e-6f) << c.params;
  // Rays steeper than cos = 0.25 / 0.3 meet the ceiling before the near clip.
  const float near = Occlusion("near_clip 0.3", kHiddenCeiling);
  EXPECT_GT(near, 0.3f);
  EXPECT_LT(near, 0.9f);
}

// A wall rising just beside the point blocks half the hemisphere; with a falloff its hits
// count for less.
TEST_F(AmbientOcclusionFloor, FalloffWeighsNearHitsMore) {
  const std::string wall =
      "polymesh { name wall nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 visibility 254\n"
      "  vlist 4 1 POINT 0.01 -500 0  0.01 500 0  0.01 500 500  0.01 -500 500 }\n";
  const float plain = Occlusion("samples 16", wall);
  EXPECT_GT(plain, 0.3f);
  EXPECT_LT(plain, 0.9f);
  EXPECT_GT(Occlusion("samples 16 falloff 1", wall), plain);
}

class AmbientOcclusionTest : public ShadingTest {};

TEST_F(AmbientOcclusionTest, ShadowRaysAndClearSurfacesGetOnlyTheOpacity) {
  const KtRGB sentinel = {7, 7, 7};
  const struct {
    uint16_t ray_type;
    KtRGB opacity, out_opacity;
  } kCases[] = {
      {KI_RAY_SHADOW, {0.5f, 2, 1}, {0.5f, 1, 0}},  // the source makes blue NaN
      {KI_RAY_CAMERA, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtNode* node = KiNode("ambient_occlusion");
    ASSERT_TRUE(KiNodeLink(Constant("constant_rgb", c.opacity.r, c.opacity.g, c.opacity.b), "opacity", node));
    Runs().poison_channel = c.ray_type == KI_RAY_SHADOW ? 2 : -1;
    KtShaderGlobals* sg = Context();
    sg->ray_type = c.ray_type;
    sg->out.RGB = sentinel;
    KiShaderEvaluate(node, sg);
    EXPECT_EQ(sg->out.RGB.r, sentinel.r);
    EXPECT_EQ(sg->out_opacity.r, c.out_opacity.r);
    EXPECT_EQ(sg->out_opacity.g, c.out_opacity.g);
    EXPECT_EQ(sg->out_opacity.b, c.out_opacity.b);
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
}

}  // namespace
}  // namespace kivrel::testing
