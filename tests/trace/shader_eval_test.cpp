/*
 * Drives shader evaluation and parameter reads on small graphs of "constant" and "reader" nodes,
 * with no render. A test links constants into a reader, makes a context with Context(), then asks
 * for a parameter by index or evaluates a node. What happened is read from the returned value,
 * from the context's out fields, from the shared Runs() record that the constant shader fills in,
 * and from log lines or per-thread call counters. Runs() and those counters outlive a single
 * evaluation, so tests reset the former and compare the latter by difference.
 */
#include "core/stats.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/shader_calls.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class ShaderEvalTest : public ShadingTest {};

// Parameter indices of "reader", 0 to 3. They must follow the order in which ReaderParams declares
// f, c, opacity and list.
enum ReaderParam { kF, kC, kOpacity, kList };

// Each row gives both reads: the linked input shows the converted value and the other its default.
// A whole colour read as a float is averaged, (0.3 + 0.6 + 0.9) / 3 = 0.6, while a float or a
// picked component fills all three channels of a colour.
TEST_F(ShaderEvalTest, WholeLinksConvertOrPickAComponent) {
  KtNode* rgb = Constant("constant_rgb", 0.3f, 0.6f, 0.9f);
  KtNode* flt = Constant("constant_flt", 0.5f, 0, 0);
  const struct {
    const char* input;
    KtNode* source;
    const char* output;
    float f;
    KtRGB c;
  } kCases[] = {
      {"f", rgb, "", 0.6f, {7, 8, 9}},   // the mean of the colour
      {"f", rgb, "b", 0.9f, {7, 8, 9}},  // one component
      {"c", flt, "", 0.25f, {0.5f, 0.5f, 0.5f}},
      {"c", rgb, "g", 0.25f, {0.6f, 0.6f, 0.6f}},
  };
  for (const auto& c : kCases) {
    // A new reader per row keeps the link of one row from showing in the next.
    KtNode* reader = KiNode("reader");
    ASSERT_TRUE(KiNodeLinkOutput(c.source, c.output, reader, c.input)) << c.input << " " << c.output;
    KtShaderGlobals* sg = Context();
    EXPECT_NEAR(KiShaderEvalParamFuncFlt(sg, reader, kF), c.f, 1e-6) << c.input << " " << c.output;
    const KtRGB got = KiShaderEvalParamFuncRGB(sg, reader, kC);
    EXPECT_NEAR(got.r, c.c.r, 1e-6);
    EXPECT_NEAR(got.g, c.c.g, 1e-6);
    EXPECT_NEAR(got.b, c.c.b, 1e-6);
    KiShaderGlobalsDestroy(sg);
    // Context() overwrites sg_ and TearDown destroys it, so a context destroyed here must also be
    // cleared, or it would be freed twice.
    sg_ = nullptr;
  }
}

TEST_F(ShaderEvalTest, ComponentLinksRunEachSourceOnceAndKeepTheOutput) {
  KtNode* flt = Constant("constant_flt", 0.5f, 0, 0);
  KtNode* rgb = Constant("constant_rgb", 0.1f, 0.2f, 0.3f);
  KtNode* reader = KiNode("reader");
  ASSERT_TRUE(KiNodeLinkOutput(flt, "", reader, "c.r"));
  ASSERT_TRUE(KiNodeLinkOutput(rgb, "g", reader, "c.b"));
  KtShaderGlobals* sg = Context();
  // A linked source writes its result to the out of this same context. These values show that the
  // evaluation puts the caller's output back.
  sg->out.RGB = {4, 5, 6};
  KtRGB c = KiShaderEvalParamFuncRGB(sg, reader, kC);
  EXPECT_FLOAT_EQ(c.r, 0.5f);
  EXPECT_FLOAT_EQ(c.g, 8);  // unlinked component keeps the stored value
  EXPECT_FLOAT_EQ(c.b, 0.2f);
  EXPECT_FLOAT_EQ(sg->out.RGB.r, 4);  // the caller's own output survives its inputs
  EXPECT_FLOAT_EQ(sg->out.RGB.b, 6);

  KtNode* twice = KiNode("reader");
  ASSERT_TRUE(KiNodeLinkOutput(rgb, "r", twice, "c.r"));
  ASSERT_TRUE(KiNodeLinkOutput(rgb, "b", twice, "c.g"));
  // The source already ran for the first reader, so the count starts again. Two components linked
  // to one node must cost one run: r takes 0.1 and g takes 0.3 from the same result.
  Runs().count = 0;
  c = KiShaderEvalParamFuncRGB(sg, twice, kC);
  EXPECT_EQ(Runs().count, 1);
  EXPECT_FLOAT_EQ(c.r, 0.1f);
  EXPECT_FLOAT_EQ(c.g, 0.3f);
}

// The constant records the context kind it runs under, which reveals what the evaluation set for
// the source. Both inputs link to the same node, so a difference in kind can come only from the
// input being read.
TEST_F(ShaderEvalTest, FastOpacityMarksTheOpacityInputOnly) {
  KtNode* rgb = Constant("constant_rgb", 0.5f, 0.5f, 0.5f);
  KtNode* reader = KiNode("reader");
  ASSERT_TRUE(KiNodeLinkOutput(rgb, "", reader, "opacity"));
  ASSERT_TRUE(KiNodeLinkOutput(rgb, "", reader, "c"));
  KtShaderGlobals* sg = Context();
  for (bool on : {false, true}) {
    g_options->enable_fast_opacity = on;
    KiShaderEvalParamFuncRGB(sg, reader, kOpacity);
    EXPECT_EQ(Runs().last_kind, on ? KI_CTX_FAST_OPACITY : KI_CTX_SURFACE) << on;
    // The changed kind is meant for the source alone; the caller's context has its own kind back
    // after the read.
    EXPECT_EQ(sg->context_kind, KI_CTX_SURFACE);
    KiShaderEvalParamFuncRGB(sg, reader, kC);
    EXPECT_EQ(Runs().last_kind, KI_CTX_SURFACE) << on;
  }
  sg->context_kind = KI_CTX_VOLUME;  // atmospheres are never opacity-only
  KiShaderEvalParamFuncRGB(sg, reader, kOpacity);
  EXPECT_EQ(Runs().last_kind, KI_CTX_VOLUME);
}

// The default list is {1, 2} and element 1 is linked to 0.75. The read gives {1, 0.75} in a
// separate array while the node still holds {1, 2}. Without a context the links are not evaluated
// and the node's own array comes back.
TEST_F(ShaderEvalTest, ElementLinksGiveACopyAndLeaveTheNodesArray) {
  KtNode* flt = Constant("constant_flt", 0.75f, 0, 0);
  KtNode* reader = KiNode("reader");
  ASSERT_TRUE(KiNodeLinkOutput(flt, "", reader, "list[1]"));
  KtShaderGlobals* sg = Context();
  KtArray* got = KiShaderEvalParamFuncArray(sg, reader, kList);
  KtArray* own = KiNodeGetArray(reader, "list");
  ASSERT_NE(got, own);
  EXPECT_FLOAT_EQ(KiArrayGetFlt(got, 0), 1);
  EXPECT_FLOAT_EQ(KiArrayGetFlt(got, 1), 0.75f);
  EXPECT_FLOAT_EQ(KiArrayGetFlt(own, 1), 2);
  EXPECT_EQ(KiShaderEvalParamFuncArray(nullptr, reader, kList), own);
}

// The constant shader writes four floats whatever its output type, then turns one into NaN. Only a
// channel that belongs to the declared type may warn: index 3 counts for RGBA but not for RGB, and
// index 1 does not count for a float.
TEST_F(ShaderEvalTest, OnlyNonFiniteChannelsOfTheOutputTypeWarn) {
  const struct {
    const char* type;
    int channel;
    int warnings;
  } kCases[] = {
      {"constant_rgb", 3, 0},  // the fourth float is no channel of RGB
      {"constant_rgb", 0, 1}, {"constant_rgba", 3, 1}, {"constant_flt", 1, 0}, {"constant_flt", 0, 1},
  };
  for (const auto& c : kCases) {
    KtNode* n = Constant(c.type, 0, 0, 0);
    Runs().poison_channel = c.channel;
    KtShaderGlobals* sg = Context();
    Forget();
    KiShaderEvaluate(n, sg);
    int warned = 0;
    for (const auto& line : CapturedLines())
      warned +=
          line.severity == KI_SEVERITY_WARNING && line.text.find("found NaN/inf in") != std::string::npos;
    EXPECT_EQ(warned, c.warnings) << c.type;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
  KtNode* n = Constant("constant_rgb", 0, 0, 0);
  Runs().poison_channel = 1;
  KtShaderGlobals* sg = Context();
  Forget();
  KiShaderEvaluate(n, sg);
  // The context was built from a ray and has no object, so the message prints "(null)" in its
  // place.
  EXPECT_EQ(
      Warnings("found NaN/inf in " + std::string(KiNodeGetName(n)) + ".out.RGB when shading object (null)"),
      1);
}

// Reads a running total of thread 0. Callers take the value before and after an evaluation and
// compare the difference.
uint64_t Calls(int depth, ShaderCallRecord::Kind kind) {
  return ShaderStatsOf(0)->shaderCallsAtDepth(depth).kinds[kind];
}

// The two constants write different colours, so green at 1 shows that main wrote last. There are
// two runs in all, and each of the two counters grows by one.
TEST_F(ShaderEvalTest, BeforeShaderRunsFirstAndCountsApart) {
  KtNode* before = Constant("constant_rgb", 1, 0, 0);
  KtNode* main = Constant("constant_rgb", 0, 1, 0);
  ASSERT_TRUE(KiNodeLink(before, "@before", main));
  KtShaderGlobals* sg = Context();
  const uint64_t b0 = Calls(0, ShaderCallRecord::kBefore), p0 = Calls(0, ShaderCallRecord::kPrimary);
  KiShaderEvaluate(main, sg);
  EXPECT_EQ(Runs().count, 2);
  EXPECT_FLOAT_EQ(sg->out.RGB.g, 1);
  EXPECT_EQ(sg->shader, before);
  EXPECT_EQ(Calls(0, ShaderCallRecord::kBefore) - b0, 1u);
  EXPECT_EQ(Calls(0, ShaderCallRecord::kPrimary) - p0, 1u);  // the "@before" shader itself
}

// Context kind, ray type and depth together choose the counter. A surface hit counts as primary
// for a camera ray but as a transparent shadow for a shadow ray, and depth 200 lands in row 99,
// the last one.
TEST_F(ShaderEvalTest, CallsCountByKindInTheRowOfTheirDepth) {
  KtNode* n = Constant("constant_rgb", 0, 0, 0);
  KtShaderGlobals* sg = Context();
  const struct {
    uint8_t kind;
    uint16_t ray_type;
    uint8_t depth;
    int row;
    ShaderCallRecord::Kind counter;
  } kCases[] = {
      {KI_CTX_SURFACE, KI_RAY_CAMERA, 0, 0, ShaderCallRecord::kPrimary},
      {KI_CTX_SURFACE, KI_RAY_SHADOW, 3, 3, ShaderCallRecord::kTransparentShadow},
      {KI_CTX_RAY, KI_RAY_CAMERA, 1, 1, ShaderCallRecord::kBackground},
      {KI_CTX_VOLUME, KI_RAY_CAMERA, 2, 2, ShaderCallRecord::kVolume},
      {KI_CTX_AUTOBUMP, KI_RAY_CAMERA, 0, 0, ShaderCallRecord::kAutobump},
      {KI_CTX_SURFACE, KI_RAY_CAMERA, 200, 99, ShaderCallRecord::kPrimary},  // no row past 99
  };
  for (const auto& c : kCases) {
    sg->context_kind = c.kind;
    sg->ray_type = c.ray_type;
    sg->depth = c.depth;
    const uint64_t before = Calls(c.row, c.counter);
    KiShaderEvaluate(n, sg);
    EXPECT_EQ(Calls(c.row, c.counter) - before, 1u) << int(c.kind) << " " << int(c.depth);
  }
  // Back to the state of the first row, which did count, so stats_mode is the only reason the
  // counter stays still.
  sg->context_kind = KI_CTX_SURFACE;
  sg->depth = 0;
  sg->hit_data->stats_mode = 3;
  const uint64_t before = Calls(0, ShaderCallRecord::kPrimary);
  KiShaderEvaluate(n, sg);
  EXPECT_EQ(Calls(0, ShaderCallRecord::kPrimary), before);
}

}  // namespace
}  // namespace kivrel::testing
