// Shadow rays: their start just off the surface, attenuation by transparent surfaces, and the
// rules by which an object blocks a light: visibility, trace sets, self-shadowing, receiving
// shadows and shadow or light groups.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "trace_scene.h"

namespace kivrel::testing {
namespace {

// The members are public because the lambdas of the rule table reach them through a ShadowTest
// reference, which protected access would refuse inside the derived test classes.
class ShadowTest : public TraceScene {
 public:
  // A shading point on the receiver at the origin, looking up at a light 5 above.
  void Receiver() {
    receiver_ = Plane(0, {1, 1, 1});
    // Here the light is just a node for the ray to carry and for shadow groups to list. The
    // atmosphere test replaces it with a "test_light" to switch a light's own parameter.
    light_ = KiNode("test_paint");
    // Tests that loop over cases call this again on the same fixture, so a trace set or a matrix
    // left by the previous case has to go.
    sg_ = KtShaderGlobals{};
    sg_.context_kind = KI_CTX_SURFACE;
    sg_.geo_normal_facing = {0, 0, 1};
    KiM4Identity(sg_.object_to_world);
    KiM4Identity(sg_.world_to_object);
    hit_data_ = HitData{};
    // Names the object the ray leaves. The rules on self-shadowing, on receiving shadows and on
    // the "_self" set depend on it, and tests change its node to move the ray's start onto another
    // object.
    hit_data_.hit_ref = ObjectRef{receiver_, nullptr, 0, 0, SamplePool()};
    // A pointer, not a copy: what a test writes to hit_data_ after this call is seen by the next
    // trace.
    sg_.hit_data = &hit_data_;
  }
  // Returns the part of the light that is blocked, 0 for a clear path and 1 for full shadow. The
  // ray is made anew on each call, so changes to light_ and sg_ since the last one count.
  KtRGB Shadow() {
    KtRay ray;
    const KtVector up = {0, 0, 1};
    MakeShadowRay(&ray, &up, light_, &sg_, 5);
    return TraceShadowRay(&ray, false);
  }
  KtNode* receiver_ = nullptr;
  KtNode* light_ = nullptr;
  KtShaderGlobals sg_{};
  HitData hit_data_{};
};

TEST_F(ShadowTest, TheOriginMovesFiveFloatsTowardTheLightAndTheEndStopsShortOfIt) {
  Receiver();
  // Adding to the bits of a positive float steps through its neighbours. The point lies at z = 0,
  // but the steps are counted from 1e-30, so the start has a positive z even when the light is
  // below.
  const uint32_t above = std::bit_cast<uint32_t>(1e-30f) + 5, below = std::bit_cast<uint32_t>(1e-30f) - 5;
  const struct {
    float to_light;
    uint32_t z_bits;
  } kCases[] = {{1, above}, {-1, below}};
  for (const auto& c : kCases) {
    KtRay ray;
    const KtVector l = {0, 0, c.to_light};
    MakeShadowRay(&ray, &l, light_, &sg_, 10);
    // Compared as bits because EXPECT_FLOAT_EQ tolerates a difference of 4 floats, too coarse for
    // a move of 5.
    EXPECT_EQ(std::bit_cast<uint32_t>(ray.origin.z), c.z_bits);
    EXPECT_EQ(ray.origin.x, 0);
    EXPECT_EQ(ray.type, KI_RAY_SHADOW);
    EXPECT_EQ(ray.light, light_);
    EXPECT_EQ(ray.mindist, 0);
    EXPECT_NEAR(ray.maxdist, 10 - 1e-6, 1e-5);
    // The tolerance above would accept 10 itself; this bound makes sure that the ray ends short of
    // the light.
    EXPECT_LT(ray.maxdist, 10 - 1e-6 + 1e-9);
    EXPECT_FLOAT_EQ(ray.dir.z, c.to_light);
  }
}

TEST_F(ShadowTest, TransparentSurfacesAttenuateAndAnOpaqueOneBlocksWithoutShading) {
  Receiver();
  KtNode* a = Plane(1, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, false);
  Plane(2, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, false);
  KtRGB s = Shadow();
  // Each plane lets half through, so 0.5 * 0.5 = 0.25 arrives and 0.75 is blocked. Both surfaces
  // had to be shaded to learn that.
  EXPECT_FLOAT_EQ(s.r, 0.75f);
  EXPECT_FLOAT_EQ(s.b, 0.75f);
  EXPECT_EQ(g_paint_calls, 2);

  // The paint still has an opacity of one half; the flag alone makes the plane block everything,
  // and its shader is not called.
  KiNodeSetBool(a, "opaque", true);
  g_paint_calls = 0;
  s = Shadow();
  EXPECT_EQ(s.g, 1);
  EXPECT_EQ(g_paint_calls, 0);
}

// Without transparency only the nearest surface counts: a transparent one attenuates by its
// own opacity and an opaque one blocks, whatever lies beyond and in whichever order the
// objects are visited.
TEST_F(ShadowTest, WithTransparencyOffTheNearestSurfaceAloneDecides) {
  // Were both surfaces counted, two transparent ones would give 0.75 instead of 0.5, and an opaque
  // one behind would give 1.
  const struct {
    bool near_first, near_opaque, far_opaque;
    float expected;
  } kCases[] = {
      {true, false, false, 0.5f}, {false, false, false, 0.5f}, {true, false, true, 0.5f},
      {false, false, true, 0.5f}, {true, true, false, 1.0f},   {false, true, false, 1.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.near_first << c.near_opaque << c.far_opaque);
    // Every row needs a scene of its own, or the planes would pile up. Tearing down first keeps
    // the calls paired, since the framework has already run SetUp and will run the last TearDown.
    // The receiver and the options must then be set again.
    TearDown();
    SetUp();
    Receiver();
    Options().auto_transparency_mode = uint8_t(AutoTransparencyMode::kNever);
    const KtRGB half = {0.5f, 0.5f, 0.5f};
    // Swapping the order of creation changes the order in which the objects are visited, while
    // their distances stay the same.
    if (c.near_first) {
      Plane(1, {1, 1, 1}, half, c.near_opaque);
      Plane(2, {1, 1, 1}, half, c.far_opaque);
    } else {
      Plane(2, {1, 1, 1}, half, c.far_opaque);
      Plane(1, {1, 1, 1}, half, c.near_opaque);
    }
    const KtRGB s = Shadow();
    EXPECT_FLOAT_EQ(s.r, c.expected);
    EXPECT_FLOAT_EQ(s.b, c.expected);
  }
}

TEST_F(ShadowTest, TheAtmosphereDimsShadowRaysTowardLightsThatItAffects) {
  Receiver();
  Haze(0.25f);
  // A quarter of the light passes the haze, so 0.75 is blocked although no object stands in the
  // way.
  EXPECT_FLOAT_EQ(Shadow().r, 0.75f);
  light_ = KiNode("test_light");
  ASSERT_NE(light_, nullptr);
  EXPECT_FLOAT_EQ(Shadow().r, 0.75f);
  // With the switch off the same haze no longer counts, and the path is clear.
  KiNodeSetBool(light_, "affect_volumetrics", false);
  EXPECT_EQ(Shadow().r, 0);
}

TEST_F(ShadowTest, EachObjectRuleTurnsTheBlockerOnOrOff) {
  const KtString glass("glass");
  // Each row starts from an opaque blocker at z = 2 and changes one circumstance, on the blocker,
  // the receiver, the context or the options. The visibility of 253 is all eight bits but the one
  // of value 2.
  const struct {
    const char* rule;
    std::function<void(ShadowTest&, KtNode* blocker)> set;
    bool blocked;
  } kCases[] = {
      {"nothing set", [](ShadowTest&, KtNode*) {}, true},
      {"visibility without shadow rays", [](ShadowTest&, KtNode* b) { KiNodeSetByte(b, "visibility", 253); },
       false},
      {"disabled", [](ShadowTest&, KtNode* b) { KiNodeSetDisabled(b, true); }, false},
      {"receiver takes no shadows",
       [](ShadowTest& t, KtNode*) { KiNodeSetBool(t.receiver_, "receive_shadows", false); }, false},
      {"shadow group of another light",
       [](ShadowTest& t, KtNode* b) {
         // The receiver serves as some node other than the light, so the group is not empty and
         // still does not list the light.
         KiNodeSetBool(b, "use_shadow_group", true);
         KiNodeSetArray(b, "shadow_group", KiArray(1, 1, KI_TYPE_NODE, t.receiver_));
       },
       false},
      {"shadow group of the light",
       [](ShadowTest& t, KtNode* b) {
         KiNodeSetBool(b, "use_shadow_group", true);
         KiNodeSetArray(b, "shadow_group", KiArray(1, 1, KI_TYPE_NODE, t.light_));
       },
       true},
      {"empty shadow group", [](ShadowTest&, KtNode* b) { KiNodeSetBool(b, "use_shadow_group", true); },
       false},
      {"light group, shadows ignore linking",
       [](ShadowTest& t, KtNode* b) {
         KiNodeSetBool(b, "use_light_group", true);
         KiNodeSetArray(b, "light_group", KiArray(1, 1, KI_TYPE_NODE, t.receiver_));
       },
       true},
      {"light group, shadows obey linking",
       [](ShadowTest& t, KtNode* b) {
         KiNodeSetBool(b, "use_light_group", true);
         KiNodeSetArray(b, "light_group", KiArray(1, 1, KI_TYPE_NODE, t.receiver_));
         // The only difference from the row before: the same light group, which lacks the light,
         // now also decides about shadows.
         Options().shadows_obey_light_linking = true;
       },
       false},
      {"the ray leaves the blocker, which shadows itself",
       [](ShadowTest& t, KtNode* b) { t.hit_data_.hit_ref.node = b; }, true},
      {"the ray leaves the blocker, which does not shadow itself",
       [](ShadowTest& t, KtNode* b) {
         t.hit_data_.hit_ref.node = b;
         KiNodeSetBool(b, "self_shadows", false);
       },
       false},
      {"inclusive set the blocker is in",
       [glass](ShadowTest& t, KtNode* b) {
         KiNodeSetArray(b, "trace_sets", KiArray(1, 1, KI_TYPE_STRING, "glass"));
         t.sg_.trace_set = glass;
         t.sg_.inclusive = 1;
       },
       true},
      {"inclusive set the blocker is not in",
       [glass](ShadowTest& t, KtNode* b) {
         KiNodeSetArray(b, "trace_sets", KiArray(1, 1, KI_TYPE_STRING, "metal"));
         t.sg_.trace_set = glass;
         t.sg_.inclusive = 1;
       },
       false},
      {"inclusive set, blocker without sets",
       [glass](ShadowTest& t, KtNode*) {
         // An object that lists no sets is still met by an inclusive set; it takes a list without
         // the name, like "metal" above, to drop out.
         t.sg_.trace_set = glass;
         t.sg_.inclusive = 1;
       },
       true},
      {"exclusive set the blocker is in",
       [glass](ShadowTest& t, KtNode* b) {
         KiNodeSetArray(b, "trace_sets", KiArray(1, 1, KI_TYPE_STRING, "glass"));
         t.sg_.trace_set = glass;
         t.sg_.inclusive = 0;
       },
       false},
  };
  for (const auto& c : kCases) {
    TearDown();
    SetUp();
    Receiver();
    KtNode* blocker = Plane(2, {1, 1, 1});
    // Runs after the receiver and the blocker exist and just before the trace, so that its changes
    // are not overwritten.
    c.set(*this, blocker);
    EXPECT_EQ(Shadow().r, c.blocked ? 1.0f : 0.0f) << c.rule;
  }
}

TEST_F(ShadowTest, ARayRestrictedToItsOwnObjectMeetsNothingElse) {
  Receiver();
  KtNode* own = Plane(2, {1, 1, 1});
  Plane(1, {1, 1, 1});  // between the point and the light, but another object
  hit_data_.hit_ref.node = own;
  KtRay ray;
  const KtVector up = {0, 0, 1};
  MakeShadowRay(&ray, &up, light_, &sg_, 5);
  // The object is met in the space the context gives it: the identity puts it at z = 0, behind
  // the ray's start; its own transform puts it at z = 2, in the way.
  EXPECT_EQ(TraceShadowRay(&ray, true).r, 0);
  // Maps world z = 2 to the object's z = 0, where its plane lies. The ray is not made again, yet
  // the second trace uses the new matrix.
  sg_.world_to_object[3][2] = -2;
  EXPECT_EQ(TraceShadowRay(&ray, true).r, 1);
}

// Global because the callback is a plain function and cannot carry the test's state.
std::vector<std::string> g_warnings;
void KeepWarnings(uint32_t, int severity, const char* text, int) {
  if (severity == KI_SEVERITY_WARNING) g_warnings.push_back(text);
}

TEST_F(ShadowTest, TheSelfSetKeepsARayToItsOwnObjectAndWarnsOnceWhenExclusive) {
  Receiver();
  KtNode* blocker = Plane(2, {1, 1, 1});
  // Unlike "glass" in the rule table, this built-in name does not let in an object without sets:
  // only the ray's own object is met.
  sg_.trace_set = KtString("_self");
  sg_.inclusive = 1;
  EXPECT_EQ(Shadow().r, 0);  // the blocker is not the ray's own object
  hit_data_.hit_ref.node = blocker;
  EXPECT_EQ(Shadow().r, 1);

  KiMsgSetCallback(KeepWarnings);
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  g_warnings.clear();
  sg_.inclusive = 0;
  EXPECT_EQ(Shadow().r, 1);  // an ordinary exclusive set that no object lists
  EXPECT_EQ(Shadow().r, 1);
  // Once the blocker lists the name, the exclusive set leaves it out, as it would with any other
  // name.
  KiNodeSetArray(blocker, "trace_sets", KiArray(1, 1, KI_TYPE_STRING, "_self"));
  EXPECT_EQ(Shadow().r, 0);
  // Removed before the assertion, which would leave the test on failure with the callback still
  // installed.
  KiMsgSetCallback(nullptr);
  // Three exclusive traces give one warning. An earlier test in the same process that used "_self"
  // exclusively would use up the one counted here.
  ASSERT_EQ(g_warnings.size(), 1u);  // once in the life of the process
  EXPECT_EQ(g_warnings[0],
            "[trace_set] exclusive mode not supported for built-in \"_self\" trace set at node \"\"");
}

TEST_F(ShadowTest, AShadowRayEndingOnATransformedObjectMissesIt) {
  KtNode* moved = Plane(2, {1, 1, 1});  // placed by its matrix
  KtRay ray = Ray({0, 0, 0}, {0, 0, 1}, KI_RAY_SHADOW);
  // The ray ends exactly on the plane at z = 2, and for an object placed by a matrix that end does
  // not count as a hit.
  ray.maxdist = 2;
  EXPECT_EQ(TraceShadowRay(&ray, false).r, 0);
  KiNodeSetDisabled(moved, true);
  KtNode* fixed = Plane(0, {1, 1, 1});  // in place, without a matrix
  // The record owns its keys, so they are freed here, and the pointer and count are cleared so
  // that nothing reads or frees them again.
  delete[] Record(fixed)->matrix_keys;
  Record(fixed)->matrix_keys = nullptr;
  Record(fixed)->nkeys = 0;
  // With maxdist still 2 the ray ends exactly at z = 0, on the plane without a matrix, and this
  // time the end counts.
  ray.origin = {0, 0, -2};
  EXPECT_EQ(TraceShadowRay(&ray, false).r, 1);
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

TEST_F(ShadowTest, AFogAttenuatesByItsOpticalDepthUntilTheCutoff) {
  // The blocked part is 1 - exp(-sigma * thickness): for 0.25 and 2 that is 1 - exp(-0.5), about
  // 0.393.
  const struct {
    float sigma;
    bool ignore_shaders;
    float expected;
  } kCases[] = {
      {0.25f, false, 1 - std::exp(-0.25f * 2)},  // a slab 2 thick
      {4.0f, false, 1},                          // exp(-8) is below 0.001: blocked
      {0.25f, true, 0},                          // volumes are ignored with the shaders
  };
  for (const auto& c : kCases) {
    TearDown();
    SetUp();
    Receiver();
    Fog(1, 2, c.sigma);
    Options().ignore_shaders = c.ignore_shaders;
    EXPECT_NEAR(Shadow().g, c.expected, 1e-3) << c.sigma;
  }
}

}  // namespace
}  // namespace kivrel::testing
