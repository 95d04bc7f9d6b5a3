// The four light filters evaluated on a shading context whose light sample is set by hand, as
// the light loop leaves it for them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ki/link.h"
#include "math/vector.h"
#include "scene/node_jobs.h"
#include "trace/light_record.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

// "uv_probe": shows what a slide or blocker shader is shaded with: (u, v, du_dx).
void UvProbeEvaluate(KtNode*, KtShaderGlobals* sg) { sg->out.RGB = {sg->u, sg->v, sg->du_dx}; }
// The probe has no parameters and no state, so its common methods can stay null.
const KtCommonMethods kUvProbeCommon = {nullptr, nullptr, nullptr, nullptr};
const KtShaderMethods kUvProbeShader = {UvProbeEvaluate};
const KtNodeMethods kUvProbeMethods = {&kUvProbeCommon, &kUvProbeShader};

// Compares channel by channel and prints the case name on failure, since many cases share one
// loop.
void ExpectRGB(const KtRGB& c, const KtRGB& e, const std::string& what, float tolerance = 1e-5f) {
  EXPECT_NEAR(c.r, e.r, tolerance) << what;
  EXPECT_NEAR(c.g, e.g, tolerance) << what;
  EXPECT_NEAR(c.b, e.b, tolerance) << what;
}

class LightFilterTest : public ShadingTest {
 protected:
  // The base fixture is set up first. The spot is then made the context's light, which the
  // barndoor and gobo need in order to act.
  void SetUp() override {
    ShadingTest::SetUp();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "uv_probe", nullptr, &kUvProbeMethods, nullptr);
    sg_ = KiShaderGlobals();
    spot_ = UpdatedLight("spot_light");
    sg_->light = spot_;
  }

  // The light is updated here because nothing else in these tests runs render setup on it.
  static KtNode* UpdatedLight(const char* type) {
    KtNode* light = KiNode(type);
    UpdateNode(light);
    return light;
  }

  // Runs the filter on a sample of unit radiance from the point toward the light point.
  void Filter(KtNode* filter, const KtPoint& p, const KtPoint& light, const KtRGB& shadow = {0, 0, 0}) {
    // The two points must differ, as the direction is divided by this length.
    const KtVector d = light - p;
    sg_->point = p;
    sg_->light_distance = Length(d);
    sg_->light_dir = d / sg_->light_distance;
    // With unit radiance going in, the value read back afterwards is the filter's own factor.
    sg_->light_radiance_unoccluded = {1, 1, 1};
    // The shadow is the blocked share of the light, 0 for open and 1 for fully blocked. A test
    // passes a nonzero value to see whether the filter replaces it, adds to it or leaves it alone.
    sg_->light_shadow = shadow;
    KiShaderEvaluate(filter, sg_);
  }
  // The same at projection coordinates (u, v) of the spot.
  void FilterAt(KtNode* filter, float u, float v, const KtRGB& shadow = {0, 0, 0}) {
    // Filter does not touch u and v, so they are set on the context beforehand and stay there
    // after the call.
    sg_->u = u;
    sg_->v = v;
    Filter(filter, {0, 0, 0}, {0, 0, 2}, shadow);
  }

  KtNode* spot_ = nullptr;
};

TEST_F(LightFilterTest, BarndoorFlapsCutTheBeam) {
  // u runs from left to right and v from top to bottom. A flap ends at its position and softens
  // linearly over the edge width behind it: a left flap at 0.25 with edge 0.1 blocks 1 at u =
  // 0.15, 0.5 at 0.2 and 0 at 0.25. A tilted flap interpolates its two ends, so top_right 0.4 puts
  // the line at v = 0.2 when u = 0.5. Flaps multiply what they let through: 0.5 * 0.5 passes, so
  // 0.75 is blocked.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, float>> params;
    float u, v;
    float blocked;
  } kCases[] = {
      {"defaults: open inside", {}, 0.5f, 0.5f, 0},
      {"defaults: open at the far corner", {}, 1, 1, 0},
      {"defaults: the closed left edge", {}, 0, 0.5f, 1},
      {"defaults: the closed top edge", {}, 0.5f, 0, 1},
      {"left flap: behind its edge",
       {{"barndoor_left_top", 0.25f}, {"barndoor_left_bottom", 0.25f}, {"barndoor_left_edge", 0.1f}},
       0.15f,
       0.5f,
       1},
      {"left flap: inside its edge",
       {{"barndoor_left_top", 0.25f}, {"barndoor_left_bottom", 0.25f}, {"barndoor_left_edge", 0.1f}},
       0.2f,
       0.5f,
       0.5f},
      {"left flap: past it",
       {{"barndoor_left_top", 0.25f}, {"barndoor_left_bottom", 0.25f}, {"barndoor_left_edge", 0.1f}},
       0.25f,
       0.5f,
       0},
      {"right flap: inside its edge",
       {{"barndoor_right_top", 0.75f}, {"barndoor_right_bottom", 0.75f}, {"barndoor_right_edge", 0.1f}},
       0.8f,
       0.5f,
       0.5f},
      {"right flap: beyond its edge",
       {{"barndoor_right_top", 0.75f}, {"barndoor_right_bottom", 0.75f}, {"barndoor_right_edge", 0.1f}},
       0.9f,
       0.5f,
       1},
      {"tilted top flap: above its line", {{"barndoor_top_right", 0.4f}}, 0.5f, 0.1f, 1},
      {"tilted top flap: below its line", {{"barndoor_top_right", 0.4f}}, 0.5f, 0.3f, 0},
      {"bottom flap: soft",
       {{"barndoor_bottom_left", 0.6f}, {"barndoor_bottom_right", 0.6f}, {"barndoor_bottom_edge", 0.2f}},
       0.5f,
       0.65f,
       0.25f},
      {"two flaps multiply",
       {{"barndoor_left_top", 0.6f},
        {"barndoor_left_bottom", 0.6f},
        {"barndoor_left_edge", 0.2f},
        {"barndoor_top_left", 0.6f},
        {"barndoor_top_right", 0.6f},
        {"barndoor_top_edge", 0.2f}},
       0.5f,
       0.5f,
       0.75f},
  };
  for (const auto& c : kCases) {
    // A new node for each row keeps the flap settings of one case out of the next.
    KtNode* barndoor = KiNode("barndoor");
    for (const auto& [name, value] : c.params) KiNodeSetFlt(barndoor, name, value);
    // An earlier filter's occlusion is replaced.
    FilterAt(barndoor, c.u, c.v, {0.9f, 0.9f, 0.9f});
    ExpectRGB(sg_->light_shadow, {c.blocked, c.blocked, c.blocked}, c.what);
    // The barndoor acts through the shadow and leaves the radiance as it was.
    ExpectRGB(sg_->light_radiance_unoccluded, {1, 1, 1}, c.what);
  }
}

TEST_F(LightFilterTest, SpotFiltersLeaveOtherLightsAloneAndSaySoOnce) {
  KtNode* barndoor = KiNode("barndoor");
  KiNodeSetStr(barndoor, "name", "flaps");
  // This makes the flap cover the sample point, as the last check shows on the spot. An unchanged
  // shadow on the bulb therefore means the filter was skipped and not merely open.
  KiNodeSetFlt(barndoor, "barndoor_left_top", 1);
  KtNode* point = UpdatedLight("point_light");
  KiNodeSetStr(point, "name", "bulb");
  sg_->light = point;
  FilterAt(barndoor, 0.5f, 0.5f, {0.1f, 0.2f, 0.3f});
  // The second run repeats the mismatch to show that the warning is not logged again.
  FilterAt(barndoor, 0.5f, 0.5f, {0.1f, 0.2f, 0.3f});
  ExpectRGB(sg_->light_shadow, {0.1f, 0.2f, 0.3f}, "unchanged");
  EXPECT_EQ(Warnings("[barndoor] 'flaps' hooked up to non-spotlight node 'bulb'"), 1);
  sg_->light = spot_;
  FilterAt(barndoor, 0.5f, 0.5f);
  ExpectRGB(sg_->light_shadow, {1, 1, 1}, "on the spot");
}

TEST_F(LightFilterTest, GoboModesCombineSlideAndLight) {
  // With unit light and red 0.5 in the slide, density 0.5 gives 0.25 for blend and replace, 1 +
  // 0.25 for add, 1 - 0.25 for sub and 0.75 for mix. Density 0 does not mean the same in each
  // mode: blend then yields the full slide, mix the untouched light.
  const struct {
    const char* mode;
    float density;
    KtRGB radiance;
  } kCases[] = {
      {"blend", 0, {0.5f, 0.25f, 0}},        {"blend", 0.5f, {0.25f, 0.125f, 0}},
      {"replace", 0.5f, {0.25f, 0.125f, 0}}, {"add", 0.5f, {1.25f, 1.125f, 1}},
      {"sub", 0.5f, {0.75f, 0.875f, 1}},     {"mix", 0, {1, 1, 1}},
      {"mix", 0.5f, {0.75f, 0.625f, 0.5f}},
  };
  for (const auto& c : kCases) {
    KtNode* gobo = KiNode("gobo");
    KiNodeSetRGB(gobo, "slidemap", 0.5f, 0.25f, 0);
    KiNodeSetStr(gobo, "filter_mode", c.mode);
    KiNodeSetFlt(gobo, "density", c.density);
    FilterAt(gobo, 0.3f, 0.6f, {0.4f, 0.4f, 0.4f});
    const std::string what = std::string(c.mode) + " " + std::to_string(c.density);
    ExpectRGB(sg_->light_radiance_unoccluded, c.radiance, what);
    // The gobo changes the radiance and passes an earlier filter's shadow through.
    ExpectRGB(sg_->light_shadow, {0.4f, 0.4f, 0.4f}, what);
  }
}

// A linked slide is looked up at the rotated, scaled and shifted point, wrapped at its edges,
// and the context gets its own coordinates back.
TEST_F(LightFilterTest, GoboMapsTheProjectionOntoTheSlide) {
  // v is flipped, so 0.2 looks up 0.8. Rotation and scale work about the centre: u = 1 at scale 2
  // becomes (1 - 0.5) * 2 + 0.5 = 1.5, which the wrap modes then treat differently. The offset is
  // subtracted after scaling, so u = 0.5 with offset 0.25 gives 0.25. The derivative is scaled
  // too, from 0.1 to 0.2, and a quarter turn takes it out of u.
  const struct {
    const char* what;
    float rotate, scale_s, offset_x;
    const char* wrap_s;
    float u, v;
    KtRGB slide;  // u, v and du/dx that the slide saw
  } kCases[] = {
      {"straight", 0, 1, 0, "clamp", 0.3f, 0.2f, {0.3f, 0.8f, 0.1f}},
      {"a quarter turn", 90, 1, 0, "clamp", 1, 0.5f, {0.5f, 0, 0}},
      {"scaled and shifted", 0, 2, 0.25f, "clamp", 0.5f, 0.5f, {0.25f, 0.5f, 0.2f}},
      {"periodic", 0, 2, 0, "periodic", 1, 0.5f, {0.5f, 0.5f, 0.2f}},
      {"clamp", 0, 2, 0, "clamp", 1, 0.5f, {1, 0.5f, 0.2f}},
      {"mirror", 0, 2, 0, "mirror", 1, 0.5f, {0.5f, 0.5f, 0.2f}},
      {"file", 0, 2, 0, "file", 1, 0.5f, {1.5f, 0.5f, 0.2f}},
      {"black", 0, 2, 0, "black", 1, 0.5f, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtNode* gobo = KiNode("gobo");
    // rotate is an array parameter, so even a single angle is wrapped in an array of one element
    // and one key.
    KiNodeSetArray(gobo, "rotate", KiArray(1, 1, KI_TYPE_FLOAT, double(c.rotate)));
    KiNodeSetFlt(gobo, "scale_s", c.scale_s);
    KiNodeSetPnt2(gobo, "offset", c.offset_x, 0);
    KiNodeSetStr(gobo, "wrap_s", c.wrap_s);
    // The probe returns its coordinates as a colour, which turns the filtered radiance into a
    // record of where the slide was looked up.
    ASSERT_TRUE(KiNodeLink(KiNode("uv_probe"), "slidemap", gobo));
    sg_->du_dx = 0.1f;
    // The slide writes its result into the same output, so these marker values show whether the
    // gobo put the caller's output back.
    sg_->out.RGB = {7, 8, 9};
    FilterAt(gobo, c.u, c.v);
    ExpectRGB(sg_->light_radiance_unoccluded, c.slide, c.what, 2e-4f);
    // Exact comparison, since the coordinates should be restored from saved values and not mapped
    // back.
    EXPECT_EQ(sg_->u, c.u) << c.what;
    EXPECT_EQ(sg_->v, c.v) << c.what;
    EXPECT_EQ(sg_->du_dx, 0.1f) << c.what;
    ExpectRGB(sg_->out.RGB, {7, 8, 9}, c.what);
  }
}

// A slide shader of another output type is converted as any linked colour input is: a float
// slide is grey, not red with whatever followed it in the output.
TEST_F(LightFilterTest, GoboConvertsTheSlidesOutput) {
  KtNode* gobo = KiNode("gobo");
  // The two 7s would show in green and blue if the float output were read as a colour.
  ASSERT_TRUE(KiNodeLink(Constant("constant_flt", 0.25f, 7, 7), "slidemap", gobo));
  FilterAt(gobo, 0.5f, 0.5f);
  ExpectRGB(sg_->light_radiance_unoccluded, {0.25f, 0.25f, 0.25f}, "float slide");
}

TEST_F(LightFilterTest, GoboWarnsOfAZeroScale) {
  KtNode* gobo = KiNode("gobo");
  KiNodeSetStr(gobo, "name", "slide");
  KiNodeSetFlt(gobo, "scale_t", 0);
  FilterAt(gobo, 0.5f, 0.5f);
  EXPECT_EQ(Warnings("[gobo] slide: a scale factor is zero!"), 1);
}

TEST_F(LightFilterTest, LightDecayFadesByDistance) {
  // The near range fades in from 0 to 1 and the far range fades out from 1 to 0. With both in use,
  // distance 2 is half way into near and still before far, giving 0.5. The curve is a smoothstep,
  // which the midpoints cannot tell from a straight line; the last row can: a quarter of the way,
  // 0.25 * 0.25 * (3 - 2 * 0.25) = 0.15625. An empty far range at 0 leaves distance 0.5 dark.
  const struct {
    bool use_near, use_far;
    float near_start, near_end, far_start, far_end;
    float distance, factor;
  } kCases[] = {
      {false, false, 1, 3, 4, 6, 0.5f, 1}, {false, true, 0, 0, 0, 0, 0.5f, 0},
      {true, false, 1, 3, 0, 0, 0.5f, 0},  {true, false, 1, 3, 0, 0, 2, 0.5f},
      {true, false, 1, 3, 0, 0, 3, 1},     {true, false, 1, 3, 0, 0, 5, 1},
      {false, true, 0, 0, 4, 6, 3, 1},     {false, true, 0, 0, 4, 6, 5, 0.5f},
      {false, true, 0, 0, 4, 6, 7, 0},     {true, true, 1, 3, 4, 6, 2, 0.5f},
      {true, true, 1, 3, 4, 6, 5, 0.5f},   {true, false, 1.5f, 2.5f, 0, 0, 1.75f, 0.15625f},
  };
  for (const auto& c : kCases) {
    KtNode* decay = KiNode("light_decay");
    KiNodeSetBool(decay, "use_near_atten", c.use_near);
    KiNodeSetBool(decay, "use_far_atten", c.use_far);
    KiNodeSetFlt(decay, "near_start", c.near_start);
    KiNodeSetFlt(decay, "near_end", c.near_end);
    KiNodeSetFlt(decay, "far_start", c.far_start);
    KiNodeSetFlt(decay, "far_end", c.far_end);
    Filter(decay, {0, 0, 0}, {0, 0, c.distance});
    const std::string what =
        std::to_string(c.use_near) + std::to_string(c.use_far) + " at " + std::to_string(c.distance);
    ExpectRGB(sg_->light_radiance_unoccluded, {c.factor, c.factor, c.factor}, what);
    // The fade goes into the radiance, and the shadow stays at zero.
    ExpectRGB(sg_->light_shadow, {0, 0, 0}, what);
  }
}

// The defaults describe a solid unit box at the origin with hard edges, which is what an empty
// initialiser in the case table means.
struct Blocker {
  const char* type = "box";
  float density = 1;
  float roundness = 0, width_edge = 0, height_edge = 0, ramp = 0;
  const char* axis = "x";
  KtMatrix matrix = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

// Sets each of the struct's fields on the node, so a case depends on the defaults above and not on
// those of the node type.
KtNode* MakeBlocker(const Blocker& b) {
  KtNode* n = KiNode("light_blocker");
  KiNodeSetStr(n, "geometry_type", b.type);
  KiNodeSetFlt(n, "density", b.density);
  KiNodeSetFlt(n, "roundness", b.roundness);
  KiNodeSetFlt(n, "width_edge", b.width_edge);
  KiNodeSetFlt(n, "height_edge", b.height_edge);
  KiNodeSetFlt(n, "ramp", b.ramp);
  KiNodeSetStr(n, "ramp_axis", b.axis);
  KiNodeSetMatrix(n, "geometry_matrix", b.matrix);
  return n;
}

Blocker Shape(const char* type, float density = 1) {
  Blocker b;
  b.type = type;
  b.density = density;
  return b;
}
Blocker Plane(float roundness) {
  Blocker b = Shape("plane");
  b.roundness = roundness;
  return b;
}
Blocker Ramped(const char* type, float ramp, const char* axis = "x") {
  Blocker b = Shape(type);
  b.ramp = ramp;
  b.axis = axis;
  return b;
}
Blocker Placed(const KtMatrix& m) {
  Blocker b;
  // KtMatrix is an array type and cannot be assigned, so its rows are copied as bytes.
  std::memcpy(b.matrix, m, sizeof b.matrix);
  return b;
}

TEST_F(LightFilterTest, LightBlockerShapes) {
  // Scale 4 and a shift of 10 along x, with the translation in the last row. The point (11, 1, -1)
  // becomes (0.25, 0.25, -0.25) in the box's own space and so lies inside.
  const KtMatrix kLarge = {{4, 0, 0, 0}, {0, 4, 0, 0}, {0, 0, 4, 0}, {10, 0, 0, 1}};
  // The zero third row leaves this matrix without an inverse, so the point cannot be taken into
  // the blocker's space and the shadow stays as it came.
  const KtMatrix kFlat = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  // Shapes reach 0.5 from their centre. The plane blocks where the path from point to light
  // crosses it, so there both ends matter. Densities combine by what passes: half on an earlier
  // half gives 1 - 0.5 * 0.5 = 0.75. A negative density blocks outside the shape instead. A box
  // ramp of 0.5 at x = -0.25 gives (-0.25 + 0.5) / 0.5 = 0.5; a sphere's ramp starts at its
  // surface, so 0.375 from the centre gives (1 - 2 * 0.375) / 0.5 = 0.5.
  const struct {
    const char* what;
    Blocker blocker;
    KtPoint p, light;
    float before, after;
  } kCases[] = {
      {"no density, no effect", Shape("box", 0), {0, 0, 0}, {0, 0, 5}, 0.2f, 0.2f},
      {"box: inside", {}, {0, 0, 0}, {0, 0, 5}, 0, 1},
      {"box: outside", {}, {0.6f, 0, 0}, {0, 0, 5}, 0.3f, 0.3f},
      {"box: half density on an earlier half", Shape("box", 0.5f), {0, 0, 0}, {0, 0, 5}, 0.5f, 0.75f},
      {"box: placed and scaled", Placed(kLarge), {11, 1, -1}, {11, 1, 5}, 0, 1},
      {"box: ramp along x", Ramped("box", 0.5f), {-0.25f, 0, 0}, {0, 0, 5}, 0, 0.5f},
      {"sphere: inside, negative density", Shape("sphere", -1), {0.1f, 0, 0}, {0, 0, 5}, 0, 0},
      {"sphere: outside, negative density", Shape("sphere", -1), {1, 0, 0}, {0, 0, 5}, 0, 1},
      {"sphere: ramp at the centre", Ramped("sphere", 0.5f), {0, 0, 0}, {0, 0, 5}, 0, 1},
      {"sphere: ramp half way", Ramped("sphere", 0.5f), {0.375f, 0, 0}, {0, 0, 5}, 0, 0.5f},
      {"plane: same side", Shape("plane"), {0, 0, 1}, {0, 0, 2}, 0, 0},
      {"plane: crossing at the centre", Shape("plane", 0.8f), {0, 0, -1}, {0, 0, 1}, 0, 0.8f},
      {"plane: crossing inside", Shape("plane", 0.8f), {0.4f, -0.3f, -1}, {0.4f, -0.3f, 1}, 0, 0.8f},
      {"plane: crossing outside", Shape("plane", 0.8f), {0.6f, 0, -1}, {0.6f, 0, 1}, 0, 0},
      {"round plane: inside the disk", Plane(1), {0.3f, 0.3f, -1}, {0.3f, 0.3f, 1}, 0, 1},
      {"round plane: in the corner", Plane(1), {0.4f, 0.4f, -1}, {0.4f, 0.4f, 1}, 0, 0},
      {"squarish plane: in the corner", Plane(0.01f), {0.45f, 0.45f, -1}, {0.45f, 0.45f, 1}, 0, 1},
      {"squarish plane: outside the corner", Plane(0.01f), {0.8f, 0.8f, -1}, {0.8f, 0.8f, 1}, 0, 0},
      {"cylinder: inside", Shape("cylinder"), {0.3f, 0.4f, 0}, {0, 0, 5}, 0, 1},
      {"cylinder: above", Shape("cylinder"), {0, 0.6f, 0}, {0, 0, 5}, 0, 0},
      {"cylinder: beside", Shape("cylinder"), {0.4f, 0, 0.4f}, {0, 0, 5}, 0, 0},
      {"cylinder: ramp along y", Ramped("cylinder", 0.5f, "y"), {0, -0.25f, 0}, {0, 0, 5}, 0, 0.5f},
      {"singular matrix: skipped", Placed(kFlat), {0, 0, 0}, {0, 0, 5}, 0.25f, 0.25f},
  };
  for (const auto& c : kCases) {
    Filter(MakeBlocker(c.blocker), c.p, c.light, {c.before, c.before, c.before});
    ExpectRGB(sg_->light_shadow, {c.after, c.after, c.after}, c.what, 1e-4f);
    ExpectRGB(sg_->light_radiance_unoccluded, {1, 1, 1}, c.what);
  }
}

// A linked shader stands in for the shape: the box hands it its own coordinates.
TEST_F(LightFilterTest, LightBlockerShaderTakesThePlaceOfTheShape) {
  KtNode* tinted = MakeBlocker(Shape("sphere"));
  ASSERT_TRUE(KiNodeLink(Constant("constant_rgb", 0.2f, 0.5f, 3), "shader", tinted));
  // The point lies far outside the unit sphere, so any shadow here must come from the shader. Its
  // blue of 3 is limited to 1, as more than all the light cannot be blocked.
  Filter(tinted, {5, 5, 5}, {0, 0, 5});
  ExpectRGB(sg_->light_shadow, {0.2f, 0.5f, 1}, "the shader's colour, clamped, wherever the point is");

  KtNode* mapped = MakeBlocker(Shape("box"));
  ASSERT_TRUE(KiNodeLink(KiNode("uv_probe"), "shader", mapped));
  // Marker values for the context: the probe must see neither, and both must be back after the
  // call.
  sg_->u = 0.9f;
  sg_->du_dx = 0.3f;
  Filter(mapped, {0.25f, 0, 0}, {0, 0, 5});
  // Box coordinates run from 0 to 1 across the shape, so x = 0.25 gives 0.25 + 0.5 = 0.75 and y =
  // 0 gives 0.5. The third channel is du_dx, zero here although the context held 0.3.
  ExpectRGB(sg_->light_shadow, {0.75f, 0.5f, 0}, "box coordinates along x and y, no derivatives", 1e-4f);
  EXPECT_EQ(sg_->u, 0.9f);
  EXPECT_EQ(sg_->du_dx, 0.3f);
}

}  // namespace
}  // namespace kivrel::testing
