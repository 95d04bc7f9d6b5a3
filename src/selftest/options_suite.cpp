// The options of a session: the console's flag word as set, the one options node, and its
// parameters sharing storage with the parameter block that the renderer reads directly.
#define KI_TEST_FUNCTION ki_function

#include "core/log.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/universe.h"
#include "scene/options.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// The block stands in for itself when the session has none, so that the checks fail rather
// than read through a null pointer.
OptionsData* OptionsBlock() {
  static OptionsData none{};
  return g_options ? g_options : &none;
}

KI_SELFTEST(OptionsTestAll) {
  KtNode* options_node = KiUniverseGetOptions();
  OptionsData* options = OptionsBlock();

  KiMsgSetConsoleFlags(KI_LOG_ALL);
  uint32_t log_flags = LogConsoleFlags();
  KI_ASSERT_TRUE(log_flags & KI_LOG_INFO);
  KI_ASSERT_TRUE(log_flags & KI_LOG_WARNINGS);
  KI_ASSERT_TRUE(log_flags & KI_LOG_ERRORS);
  KI_ASSERT_TRUE(log_flags & KI_LOG_STATS);
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  log_flags = LogConsoleFlags();
  KI_ASSERT_TRUE(log_flags & KI_LOG_ERRORS);
  KI_ASSERT_FALSE(log_flags & KI_LOG_INFO);

  KiNodeSetInt(options_node, "xres", 999);
  options_node = KiNode("options");
  KI_ASSERT_INT_EQUALS(999, KiNodeGetInt(options_node, "xres"));
  KI_ASSERT_PTR_EQUALS(KiNode("options"), KiNode("options"));

  KiNodeSetInt(options_node, "region_max_x", 320);
  KI_ASSERT_INT_EQUALS(320, options->region_max_x);
  options->region_max_x = 240;
  KI_ASSERT_INT_EQUALS(240, KiNodeGetInt(options_node, "region_max_x"));

  KiNodeSetFlt(options_node, "AA_sample_clamp", 123);
  KI_ASSERT_FLT_EQUALS(123.0f, options->AA_sample_clamp, 0);
  options->AA_sample_clamp = 345;
  KI_ASSERT_FLT_EQUALS(345.0f, KiNodeGetFlt(options_node, "AA_sample_clamp"), 0);

  KiNodeSetBool(options_node, "CCW_points", true);
  KI_ASSERT_TRUE(options->CCW_points);
  options->CCW_points = false;
  KI_ASSERT_FALSE(KiNodeGetBool(options_node, "CCW_points"));

  const KtRGB a = {1, 2, 3};
  KiNodeSetRGB(options_node, "error_color_bad_texture", a.r, a.g, a.b);
  KI_ASSERT_FLT_EQUALS(a.r, options->error_color_bad_texture.r, 0);
  KI_ASSERT_FLT_EQUALS(a.g, options->error_color_bad_texture.g, 0);
  KI_ASSERT_FLT_EQUALS(a.b, options->error_color_bad_texture.b, 0);
  const KtRGB b = {3, 4, 5};
  options->error_color_bad_texture = b;
  KI_ASSERT_FLT_EQUALS(b.r, KiNodeGetRGB(options_node, "error_color_bad_texture").r, 0);
  KI_ASSERT_FLT_EQUALS(b.g, KiNodeGetRGB(options_node, "error_color_bad_texture").g, 0);
  KI_ASSERT_FLT_EQUALS(b.b, KiNodeGetRGB(options_node, "error_color_bad_texture").b, 0);
}

}  // namespace

void AddOptionsTests(TestSuite* suite) { AddTest(suite, OptionsTestAll); }

}  // namespace kivrel::selftest
