/*
 * Checks the flat shader in two roles: evaluated on a surface context through KiShaderEvaluate,
 * and set as the atmosphere in g_options, where ShadeAtmosphere turns its result into added
 * colour, opacity and alpha for a ray. Both roles run tables of cases, with a new node and context
 * for each case. The last test puts a constant shader in the atmosphere slot to pin down the
 * opacity rule itself.
 */
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class FlatTest : public ShadingTest {
 protected:
  KtNode* Flat(KtRGB color, KtRGB opacity) {
    KtNode* n = KiNode("flat");
    KiNodeSetRGB(n, "color", color.r, color.g, color.b);
    KiNodeSetRGB(n, "opacity", opacity.r, opacity.g, opacity.b);
    return n;
  }
};

// Compares within 1e-6 per channel; what names the table case in a failure message.
void ExpectRGB(const KtRGB& c, float r, float g, float b, const std::string& what) {
  EXPECT_NEAR(c.r, r, 1e-6) << what;
  EXPECT_NEAR(c.g, g, 1e-6) << what;
  EXPECT_NEAR(c.b, b, 1e-6) << what;
}

TEST_F(FlatTest, SurfacesGetTheColourUnlessNothingShows) {
  // No case's colour has a 7 in it, so finding 7 afterwards proves that the shader left out.RGB
  // unwritten.
  const KtRGB sentinel = {7, 7, 7};
  // Opacity is clamped per channel to 0..1: 2 comes out as 1 and -1 as 0, so {0, -1, 0} counts as
  // clear.
  const struct {
    const char* what;
    uint16_t ray_type;
    KtRGB opacity;
    KtRGB color, out_opacity;
  } kCases[] = {
      {"camera", KI_RAY_CAMERA, {1, 0.5f, 2}, {0.2f, 0.4f, 0.6f}, {1, 0.5f, 1}},
      {"shadow ray: opacity only", KI_RAY_SHADOW, {0.5f, 0.5f, 0.5f}, sentinel, {0.5f, 0.5f, 0.5f}},
      {"clear: opacity only", KI_RAY_CAMERA, {0, -1, 0}, sentinel, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtNode* flat = Flat({0.2f, 0.4f, 0.6f}, c.opacity);
    KtShaderGlobals* sg = Context();
    sg->ray_type = c.ray_type;
    sg->out.RGB = sentinel;
    KiShaderEvaluate(flat, sg);
    ExpectRGB(sg->out.RGB, c.color.r, c.color.g, c.color.b, c.what);
    ExpectRGB(sg->out_opacity, c.out_opacity.r, c.out_opacity.g, c.out_opacity.b, c.what);
    KiShaderGlobalsDestroy(sg);
    // The fixture's pointer must not outlive the context destroyed above.
    sg_ = nullptr;
  }
}

// As the atmosphere, flat is a fog: half opacity lets half the light from behind through and
// adds half its colour, on shadow rays too, and a clear one lets everything through.
TEST_F(FlatTest, AtmosphereIsAFogOfItsColour) {
  // With colour {1, 0.5, 0} and opacity 0.5 the added light is {0.5, 0.25, 0}; attenuation is the
  // share taken away, so 0 means clear.
  const struct {
    const char* what;
    uint16_t ray_type;
    KtRGB opacity;
    KtRGB added, attenuation;
  } kCases[] = {
      {"half", KI_RAY_CAMERA, {0.5f, 0.5f, 0.5f}, {0.5f, 0.25f, 0}, {0.5f, 0.5f, 0.5f}},
      {"half, shadow ray", KI_RAY_SHADOW, {0.5f, 0.5f, 0.5f}, {0.5f, 0.25f, 0}, {0.5f, 0.5f, 0.5f}},
      {"clear", KI_RAY_CAMERA, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"clear, shadow ray", KI_RAY_SHADOW, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"opaque", KI_RAY_CAMERA, {1, 1, 1}, {1, 0.5f, 0}, {1, 1, 1}},
  };
  for (const auto& c : kCases) {
    g_options->atmosphere = Flat({1, 0.5f, 0}, c.opacity);
    KtRay ray{};
    ray.type = c.ray_type;
    ray.dir = {1, 0, 0};
    KtShaderGlobals sg;
    ShaderGlobalsFromRay(&sg, &ray);
    KtRGB color, opacity;
    float alpha = 0;
    ShadeAtmosphere(&sg, &color, &opacity, &alpha);
    ExpectRGB(color, c.added.r, c.added.g, c.added.b, c.what);
    ExpectRGB(opacity, c.attenuation.r, c.attenuation.g, c.attenuation.b, c.what);
    EXPECT_EQ(sg.context_kind, KI_CTX_VOLUME);
  }
  // The options are global, so the node is unhooked here; EXPECT checks do not return early, so a
  // failed case still gets this far.
  g_options->atmosphere = nullptr;
}

// An atmosphere that leaves the incoming white and adds nothing is clear; one that writes
// black and adds nothing is opaque.
TEST_F(FlatTest, AtmosphereOpacityComesFromWhatTheShaderLeftOfWhite) {
  // Opacity is 1 - out, clamped to 0..1: 0.25 gives 0.75, 1.5 gives -0.5 and so 0, -3 gives 4 and
  // so 1.
  const struct { float out, opacity; } kCases[] = {{1, 0}, {0, 1}, {0.25f, 0.75f}, {1.5f, 0}, {-3, 1}};
  for (const auto& c : kCases) {
    g_options->atmosphere = Constant("constant_rgb", c.out, c.out, c.out, 0.5f);
    KtRay ray{};
    KtShaderGlobals sg;
    ShaderGlobalsFromRay(&sg, &ray);
    KtRGB color, opacity;
    float alpha = 0;
    ShadeAtmosphere(&sg, &color, &opacity, &alpha);
    ExpectRGB(opacity, c.opacity, c.opacity, c.opacity, std::to_string(c.out));
    ExpectRGB(color, 0, 0, 0, "nothing added");
  }
  g_options->atmosphere = nullptr;
}

}  // namespace
}  // namespace kivrel::testing
