// The AOV calls of shaders: writes and reads of the camera sample a context descends from,
// the checks of colours, and the lookups by name and type.
#include <gtest/gtest.h>

#include <cmath>

#include "aov_fixture.h"
#include "ki.h"
#include "ki/aov.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

// Sends the public set, get and enabled calls through a hand-built render state rather than a
// running render. Render lays out slots with the base fixture, puts its cursor on one sample, and
// hooks both into the global render context and sg_, which the calls follow to the buffer. The
// tests write through sg_ and read the same sample back, or break one link of that chain and
// expect a refusal. Render has to come before the first write.
class AOVCallTest : public AOVTest {
 protected:
  // A render of the given outputs, with the sample of pixel (3, 4) under the context.
  void Render(std::initializer_list<const char*> outputs) {
    // Layout has to run first, since Buffer sizes its records from the finished layout_, and At
    // needs the cursor that Buffer initialises.
    Layout(outputs);
    Buffer(8, 8);
    At(&cursor_, 3, 4);
    TheRenderContext()->output_registry = &output_;
    TheRenderContext()->records[0].cursor = &cursor_;
    sg_.context_data = &cursor_;
    sg_.pixel_x = 3;
    sg_.pixel_y = 4;
  }
  void TearDown() override {
    // These pointers lead into members of this fixture, so they are cleared before the base class
    // destroys the buffer they reach.
    TheRenderContext()->output_registry = nullptr;
    TheRenderContext()->records[0].cursor = nullptr;
    AOVTest::TearDown();
  }
  KtShaderGlobals sg_{};
};

TEST_F(AOVCallTest, AValueIsStoredInTheTypeTheOutputAsksFor) {
  Render({"RGB diffuse", "INT id", "BOOL flag", "POINT2 uv"});
  EXPECT_TRUE(KiAOVSetFlt(&sg_, "diffuse", 0.5f));
  KtRGB rgb = {9, 9, 9};
  EXPECT_TRUE(KiAOVGetRGB(&sg_, "diffuse", &rgb));
  EXPECT_EQ(rgb.r, 0.5f);
  EXPECT_EQ(rgb.b, 0.5f);
  EXPECT_TRUE(KiAOVSetBool(&sg_, "flag", true));
  EXPECT_TRUE(KiAOVSetInt(&sg_, "id", 7));
  bool flag = false;
  int id = 0;
  EXPECT_TRUE(KiAOVGetBool(&sg_, "flag", &flag));
  EXPECT_TRUE(KiAOVGetIntKtString(&sg_, KtString("id"), &id));
  EXPECT_TRUE(flag);
  EXPECT_EQ(id, 7);
  // A vector has no place in a pair of floats.
  const KtVector v = {1, 2, 3};
  EXPECT_FALSE(KiAOVSetVec(&sg_, "uv", v));
  EXPECT_TRUE(KiAOVSetPnt2(&sg_, "uv", KtPoint2{0.25f, 0.5f}));
}

TEST_F(AOVCallTest, AColourThatIsNotFiniteBecomesTheBadPixelColour) {
  KiNodeSetRGB(KiUniverseGetOptions(), "error_color_bad_pixel", 1, 0, 1);
  Render({"RGB diffuse", "RGBA beauty"});
  EXPECT_TRUE(KiAOVSetRGB(&sg_, "diffuse", KtRGB{NAN, 0, 0}));
  EXPECT_EQ(Warnings("ignoring infinity/NaN aov sample in pixel (3,4), rgb=(nan,0,0), aov='diffuse'"), 1);
  KtRGB rgb;
  ASSERT_TRUE(KiAOVGetRGB(&sg_, "diffuse", &rgb));
  EXPECT_EQ(rgb.r, 1);
  EXPECT_EQ(rgb.g, 0);
  // Only alpha is infinite, yet the whole colour is replaced: b goes from 0 to 1 and alpha reads
  // 1.
  EXPECT_TRUE(KiAOVSetRGBA(&sg_, "beauty", KtRGBA{0, 0, 0, INFINITY}));
  KtRGBA rgba;
  ASSERT_TRUE(KiAOVGetRGBA(&sg_, "beauty", &rgba));
  EXPECT_EQ(rgba.b, 1);
  EXPECT_EQ(rgba.a, 1);
  // The check for finite values also runs when no slot is found: the call is refused but still
  // warns, with a placeholder for the name.
  EXPECT_FALSE(KiAOVSetRGB(&sg_, "missing", KtRGB{NAN, 0, 0}));
  EXPECT_EQ(Warnings("ignoring infinity/NaN aov sample in pixel (3,4), rgb=(nan,0,0), aov='<NULL>'"), 1);
}

TEST_F(AOVCallTest, TheSampleClampAppliesToColourAOVsWhenAsked) {
  OptionsData& o = *g_options;
  o.AA_sample_clamp = 2;
  Render({"RGBA beauty"});
  const struct {
    bool affects;
    float r;
  } kCases[] = {{false, 5}, {true, 2}};
  // With a limit of 2, r = 5 becomes 2 while g = 1 stays. Scaling the whole colour would have
  // given g = 0.4, so channels are limited one by one.
  for (const auto& c : kCases) {
    o.AA_sample_clamp_affects_aovs = c.affects;
    KiAOVSetRGBA(&sg_, "beauty", KtRGBA{5, 1, 0, 3});
    KtRGBA v;
    ASSERT_TRUE(KiAOVGetRGBA(&sg_, "beauty", &v));
    EXPECT_EQ(v.r, c.r);
    EXPECT_EQ(v.g, 1);
    EXPECT_EQ(v.a, 3);  // alpha is never clamped
  }
  // The clamp does not hide a NaN: it is reported and replaced like any other.
  KiNodeSetRGB(KiUniverseGetOptions(), "error_color_bad_pixel", 0, 0, 1);
  KiAOVSetRGBA(&sg_, "beauty", KtRGBA{NAN, 1, 0, 0.5f});
  KtRGBA v;
  ASSERT_TRUE(KiAOVGetRGBA(&sg_, "beauty", &v));
  EXPECT_EQ(v.r, 0);
  EXPECT_EQ(v.b, 1);
  EXPECT_EQ(Warnings("ignoring infinity/NaN aov sample in pixel (3,4), rgba=(nan,1,0,0.5), aov='beauty'"), 1);
}

TEST_F(AOVCallTest, LookupsFollowTheTypeRulesAndReadsLeaveMissingValuesAlone) {
  Render({"NODE shader", "FLOAT Z", "POINT2 uv", "INT id"});
  EXPECT_FALSE(KiAOVSetPtr(&sg_, "shader", &sg_));  // a pointer is not a node
  EXPECT_TRUE(KiAOVEnabled("Z", KI_TYPE_VECTOR));
  EXPECT_TRUE(KiAOVEnabledKtString(KtString("uv"), KI_TYPE_RGB));
  EXPECT_FALSE(KiAOVEnabled("uv", KI_TYPE_VECTOR));
  EXPECT_FALSE(KiAOVEnabled("missing", KI_TYPE_FLOAT));
  int id = 42;
  // Nothing was written to id in this sample, so the read reports false and leaves 42 in place.
  EXPECT_FALSE(KiAOVGetInt(&sg_, "id", &id));
  EXPECT_EQ(id, 42);
}

TEST_F(AOVCallTest, OnlyContextsOfAnActiveCameraSampleWrite) {
  Render({"FLOAT Z"});
  KtShaderGlobals detached = sg_;
  detached.context_data = nullptr;
  EXPECT_FALSE(KiAOVSetFlt(&detached, "Z", 1));
  EXPECT_FALSE(KiAOVSetFlt(nullptr, "Z", 1));
  cursor_.active = 0;
  EXPECT_FALSE(KiAOVSetFlt(&sg_, "Z", 1));
  float z = 0;
  EXPECT_FALSE(KiAOVGetFlt(&sg_, "Z", &z));
  cursor_.active = 1;
  EXPECT_TRUE(KiAOVSetFlt(&sg_, "Z", 1));
  // The enabled call takes no shader globals and depends on the context's registry, so it fails
  // along with the write once that is gone.
  TheRenderContext()->output_registry = nullptr;
  EXPECT_FALSE(KiAOVSetFlt(&sg_, "Z", 1));
  EXPECT_FALSE(KiAOVEnabled("Z", KI_TYPE_FLOAT));
}

}  // namespace
}  // namespace kivrel::testing
