// Sessions through the public interface: the order of the log header, the built-in node types,
// calls in the wrong state, and the render-state calls outside a render.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "ki.h"

namespace {

struct Line {
  uint32_t mask;
  int severity;
  std::string text;
};
std::vector<Line> g_lines;

void Capture(uint32_t mask, int severity, const char* text, int) {
  g_lines.push_back({mask, severity, text});
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  void TearDown() override {
    if (kivrel::TheRuntime().active.load()) KiEnd();
  }
  // Opens a session, routes its log to Capture and lets everything through.
  void BeginCapturing() {
    KiBegin();
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
  }
};

TEST_F(SessionTest, BacklogThenHeaderArriveAtTheFirstMessage) {
  KiMsgInfo("before the session");
  BeginCapturing();
  ASSERT_TRUE(g_lines.empty()) << "begin must log nothing after its header";
  KiMsgInfo("first");
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[0].text, "before the session");
  EXPECT_EQ(g_lines[1].text.rfind("log started ", 0), 0u);
  EXPECT_EQ(g_lines[2].text.rfind("Kivrel 4.2.10.0 ", 0), 0u);
  EXPECT_EQ(g_lines[3].text.rfind("running on ", 0), 0u);
  EXPECT_EQ(g_lines[6].text, " ");
  EXPECT_EQ(g_lines[7].text, "first");
}

// The built-in node types in the order begin installs them, kind by kind.
struct BuiltinKind {
  int type;
  std::vector<std::string> names;
};
const BuiltinKind kBuiltinOrder[] = {
    {KI_NODE_OPTIONS, {"options"}},
    {KI_NODE_CAMERA, {"persp_camera", "ortho_camera", "fisheye_camera", "cyl_camera", "spherical_camera"}},
    {KI_NODE_LIGHT,
     {"point_light", "distant_light", "quad_light", "spot_light", "skydome_light", "cylinder_light",
      "disk_light", "mesh_light", "photometric_light"}},
    {KI_NODE_SHADER, {"ray_switch",    "image",   "noise",    "utility",       "wireframe",
                      "motion_vector", "gobo",    "barndoor", "light_blocker", "light_decay",
                      "flat",          "lambert", "standard", "hair",          "ambient_occlusion",
                      "bump2d",        "bump3d",  "sky",      "physical_sky",  "volume_scattering",
                      "fog",           "density"}},
    {KI_NODE_DRIVER,
     {"driver_display", "driver_jpeg", "driver_png", "driver_tiff", "driver_deepexr", "driver_exr"}},
    {KI_NODE_FILTER,
     {"box_filter", "catrom_filter", "catrom2d_filter", "closest_filter", "farthest_filter", "cook_filter",
      "cone_filter", "cubic_filter", "disk_filter", "mitnet_filter", "sinc_filter", "blackman_harris_filter",
      "triangle_filter", "video_filter", "gaussian_filter", "variance_filter", "heatmap_filter"}},
    {KI_NODE_SHAPE,
     {"sphere", "cylinder", "cone", "disk", "plane", "polymesh", "nurbs", "box", "curves", "points",
      "implicit", "volume", "ginstance", "procedural", "list_aggregate"}},
    {KI_NODE_OVERRIDE, {"override"}},
};

// The output type of each shader: FLOAT, RGBA, none for the three light filters, RGB for the
// rest. Other kinds have none.
int OutputTypeOf(int type, const std::string& name) {
  static const std::set<std::string> floats = {"noise", "light_decay"};
  static const std::set<std::string> rgba = {"ray_switch", "image", "bump2d",
                                             "bump3d",     "sky",   "physical_sky"};
  static const std::set<std::string> none = {"gobo", "barndoor", "light_blocker"};
  if (type != KI_NODE_SHADER || none.count(name)) return KI_TYPE_NONE;
  if (floats.count(name)) return KI_TYPE_FLOAT;
  return rgba.count(name) ? KI_TYPE_RGBA : KI_TYPE_RGB;
}

std::string Describe(int type, int output, const std::string& name) {
  return std::to_string(type) + " " + std::to_string(output) + " " + name;
}

TEST_F(SessionTest, BeginInstallsTheBuiltinTypesInOrderWithoutAMessage) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  KiBegin();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(kivrel::LogMessageCounts(kivrel::CountedMessages::kWarnings).empty());
  EXPECT_TRUE(kivrel::LogMessageCounts(kivrel::CountedMessages::kErrors).empty());

  std::vector<std::string> expected, installed;
  for (const BuiltinKind& kind : kBuiltinOrder)
    for (const std::string& name : kind.names)
      expected.push_back(Describe(kind.type, OutputTypeOf(kind.type, name), name));
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(KI_NODE_ALL);
  while (!KiNodeEntryIteratorFinished(it)) {
    const KtNodeEntry* e = KiNodeEntryIteratorGetNext(it);
    installed.push_back(Describe(KiNodeEntryGetType(e), KiNodeEntryGetOutputType(e), KiNodeEntryGetName(e)));
  }
  KiNodeEntryIteratorDestroy(it);
  EXPECT_EQ(expected.size(), 76u);
  EXPECT_EQ(installed, expected);

  // Nothing of begin waits in the backlog after the header's first line.
  KiMsgSetCallback(Capture);
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  KiMsgInfo("first");
  ASSERT_GE(g_lines.size(), 7u);
  const size_t header = g_lines.size() - 7;
  EXPECT_EQ(g_lines[header].text.rfind("log started ", 0), 0u);
  EXPECT_EQ(g_lines[header + 5].text, " ");
  EXPECT_EQ(g_lines.back().text, "first");
}

TEST_F(SessionTest, HostNameAddsAHeaderLine) {
  KiSetAppString("test host");
  BeginCapturing();
  KiMsgInfo("first");
  KiSetAppString("");
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[1].text.rfind("Kivrel ", 0), 0u);
  EXPECT_EQ(g_lines[2].text, "host application: test host");
  EXPECT_NE(g_lines[5].text.find(" kernel "), std::string::npos);
  EXPECT_EQ(g_lines[6].text, " ");
}

TEST_F(SessionTest, CallsInTheWrongStateWarnAndChangeNothing) {
  BeginCapturing();
  KiMsgInfo("flush the header");
  g_lines.clear();
  KiBegin();
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "KiBegin() called when session is already started, ignoring");
  EXPECT_EQ(g_lines[0].severity, KI_SEVERITY_WARNING);
  KiEnd();
  KiEnd();
  g_lines.clear();
  KiBegin();
  KiMsgSetCallback(Capture);
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  KiMsgInfo("again");
  // The warning of the second KiEnd waited in the backlog and arrives ahead of the header.
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[0].text, "KiEnd() called when session is not started, ignoring");
}

TEST_F(SessionTest, RenderStateCallsOutsideARender) {
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_ERROR);
  EXPECT_FALSE(KiRendering());
  KiRenderAbort();  // ignored without a session
  KiBegin();
  EXPECT_FALSE(KiRendering());
  KiRenderAbort();
  KiRenderInterrupt();
  EXPECT_FALSE(KiRendering());
}

TEST_F(SessionTest, ARenderModeThatIsNoModeIsRefusedByItsValue) {
  BeginCapturing();
  KiMsgInfo("flush the header");
  for (const int mode : {2, -1, 1 << 30, INT_MIN}) {
    g_lines.clear();
    EXPECT_EQ(KiRender(mode), KI_ERROR) << mode;
    ASSERT_EQ(g_lines.size(), 1u) << mode;
    EXPECT_EQ(g_lines[0].text, "KiRender(): " + std::to_string(mode) + " is no render mode");
    EXPECT_EQ(g_lines[0].severity, KI_SEVERITY_ERROR);
  }
}

// A host may leave with its session open and a free render's state still held: the session then
// ends from an exit handler, and what the render made (its stratum tables, the quad light's
// shared importance map) must still be there for that end to free, once.
TEST_F(SessionTest, AHostThatExitsWithItsSessionOpenEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KiBegin();
        KiMsgSetConsoleFlags(0);
        KtNode* camera = KiNode("persp_camera");
        KiNodeSetPnt(camera, "position", 0, 0, 5);
        KiNode("sphere");
        KtNode* light = KiNode("quad_light");
        KiNodeLink(KiNode("flat"), "color", light);
        KtNode* options = KiUniverseGetOptions();
        KiNodeSetPtr(options, "camera", camera);
        KiNodeSetInt(options, "AA_samples", 3);
        if (KiRender(KI_RENDER_MODE_FREE) != KI_SUCCESS) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionTest, SessionsRepeat) {
  for (int i = 0; i < 20; ++i) {
    BeginCapturing();
    KiMsgWarning("session %d", i);
    KiEnd();
  }
  KiBegin();
}

}  // namespace
