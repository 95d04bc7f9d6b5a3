// A written scene is the scene: read back in a new session it renders the same bits and
// writes the same text again, in text and in base85, for what the writer once lost (arrays
// set to no elements, nodes that only a reference names, user data it had no text for).
#include <limits>
#include <string>
#include <vector>

#include "ksf/ksf_files.h"
#include "render/image_fixture.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

// A camera six units back, a sphere of radius 1 at the origin; %CAMERA% and %SPHERE% take
// extra lines.
const char* const kScene = R"(
options { xres 8 yres 8 AA_samples 1 camera cam abort_on_error off outputs 1 1 STRING "RGBA RGBA f capture" }
gaussian_filter { name f }
persp_camera { name cam position 0 0 6 look_at 0 0 0 %CAMERA% }
sphere { name s %SPHERE% }
)";

std::string SceneWith(const std::string& camera, const std::string& sphere) {
  std::string text = kScene;
  text.replace(text.find("%CAMERA%"), 8, camera);
  text.replace(text.find("%SPHERE%"), 8, sphere);
  return text;
}

class WrittenSceneTest : public LoggedTest {
 protected:
  void NewSession() {
    KiEnd();
    LoggedTest::SetUp();
  }
  static std::string Problems() {
    std::string text;
    for (const LoggedLine& l : CapturedLines())
      if (l.severity >= KI_SEVERITY_WARNING) text += l.text + "\n";
    return text;
  }
  // Renders what the session holds through the capture driver.
  std::vector<float> Render() {
    AddCaptureDriver(&frame_);
    KtNode* options = KiUniverseGetOptions();
    frame_.reset(KiNodeGetInt(options, "xres"), KiNodeGetInt(options, "yres"));
    EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), 0);
    return frame_.rgba;
  }
  // The scene as written, header left out; the capture driver is the host's, not the file's.
  std::string Write(const std::string& name, bool binary) {
    const std::string path = dir_.path(name);
    EXPECT_EQ(KiKSFWrite(path.c_str(), KI_NODE_ALL & ~KI_NODE_DRIVER, false, binary), 0);
    return WithoutHeader(ReadText(path));
  }
  // Renders and writes the scene, then reads the file back in a new session: the same bits,
  // no complaint, and the same text when written again. Returns the first text.
  std::string RoundTrip(const std::string& scene, bool binary) {
    SCOPED_TRACE(binary ? "binary" : "text");
    NewSession();
    EXPECT_TRUE(LoadSceneText(scene));
    const std::vector<float> original = Render();
    const std::string first = Write("first.ksf", binary);
    NewSession();
    EXPECT_EQ(KiKSFLoad(dir_.path("first.ksf").c_str(), KI_NODE_ALL), 0);
    EXPECT_EQ(Problems(), "") << first;
    EXPECT_TRUE(Render() == original) << first;
    EXPECT_EQ(Write("second.ksf", binary), first);
    return first;
  }
  std::vector<float> RenderText(const std::string& scene) {
    NewSession();
    EXPECT_TRUE(LoadSceneText(scene));
    return Render();
  }

  ScratchDir dir_;
  Frame frame_;
};

TEST_F(WrittenSceneTest, AnArraySetToNoElementsIsWrittenAsSet) {
  const struct {
    const char* camera;
    const char* sphere;
    const char* line;
    bool shows;  // whether the render tells the set array from none
  } kCases[] = {
      {"matrix 0 1 MATRIX", "", " matrix 0 1 MATRIX\n", true},  // from the origin, inside the sphere
      {"fov 0 1 FLOAT", "", " fov 0 1 FLOAT\n", false},
      {"", "radius 0 1 FLOAT", " radius 0 1 FLOAT\n", false},
  };
  const std::vector<float> plain = RenderText(SceneWith("", ""));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string scene = SceneWith(c.camera, c.sphere);
    EXPECT_EQ(RenderText(scene) != plain, c.shows);
    for (bool binary : {false, true}) EXPECT_NE(RoundTrip(scene, binary).find(c.line), std::string::npos);
  }
}

TEST_F(WrittenSceneTest, NodesThatOnlyReferencesNameAreWritten) {
  const std::string scene = SceneWith("", "") + R"(
list_aggregate { name la }
ginstance { name gi node la }
ginstance { name lone }
)";
  for (bool binary : {false, true}) {
    const std::string text = RoundTrip(scene, binary);
    for (const char* block : {"list_aggregate\n{\n name la\n", "ginstance\n{\n name gi\n node la\n",
                              "ginstance\n{\n name lone\n}\n"})
      EXPECT_NE(text.find(block), std::string::npos) << block << text;
    EXPECT_EQ(text.find("name root"), std::string::npos);  // every session makes its own
  }
}

TEST_F(WrittenSceneTest, UserDataHoldOnlyWhatTheReaderTakes) {
  const struct {
    const char* value;
    const char* warning;
  } kRefused[] = {
      {"2 1 FLOAT 1 -1e39", "ignoring parameter u on s (found: nans or infs)"},
      {"2 1 FLOAT 1 2e30", "ignoring parameter u on s (found: nans or infs)"},
      {"1 1 b64FLOAT AADAfw", "ignoring parameter u on s (found: nans or infs)"},  // a NaN
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.value);
    NewSession();
    ASSERT_TRUE(LoadSceneText(SceneWith("", std::string("declare u uniform FLOAT u ") + c.value)));
    EXPECT_EQ(Problems(), std::string(c.warning) + "\n");
  }

  // A pointer named by text is a node, and is written as that node.
  const std::string scene = SceneWith("", "") + "lambert { name l declare p constant POINTER p s }\n";
  for (bool binary : {false, true}) EXPECT_NE(RoundTrip(scene, binary).find(" p \"s\"\n"), std::string::npos);
  KtNode* lambert = KiNodeLookUpByName("l");
  EXPECT_EQ(KiNodeGetPtr(lambert, "p"), KiNodeLookUpByName("s"));
}

// A camera or a light reads its own values and not their links: a value set on a linked
// parameter is written beside the link, and read back.
TEST_F(WrittenSceneTest, AValueSetOnALinkedParameterIsKept) {
  const std::string scene = SceneWith("exposure l exposure 1", "") + "lambert { name l }\n";
  for (bool binary : {false, true}) {
    EXPECT_NE(RoundTrip(scene, binary).find(" exposure 1\n exposure l\n"), std::string::npos);
    KtNode* camera = KiNodeLookUpByName("cam");
    EXPECT_EQ(KiNodeGetFlt(camera, "exposure"), 1);
    EXPECT_TRUE(KiNodeIsLinked(camera, "exposure"));
  }
}

// An array that the host changes in place after setting it can hold what no file can say; the
// writer leaves it out, saying so, rather than write text that the reader cannot parse.
TEST_F(WrittenSceneTest, ValuesTheReaderRefusesAreLeftOut) {
  ASSERT_TRUE(LoadSceneText(SceneWith("", "declare u constant ARRAY FLOAT u 2 1 FLOAT 1 2")));
  KtNode* sphere = KiNodeLookUpByName("s");
  const float infinity = std::numeric_limits<float>::infinity();
  KiArraySetFlt(KiNodeGetArray(sphere, "radius"), 0, infinity);
  KiArraySetFlt(KiNodeGetArray(sphere, "u"), 1, -infinity);
  Forget();
  const std::string text = Write("first.ksf", false);
  EXPECT_EQ(Problems(),
            "[ksf] writing .ksf: s.radius left out: it holds nans or infs\n"
            "[ksf] writing .ksf: s.u left out: it holds nans or infs\n");
  EXPECT_NE(text.find("sphere\n{\n name s\n}\n"), std::string::npos) << text;
  NewSession();
  EXPECT_EQ(KiKSFLoad(dir_.path("first.ksf").c_str(), KI_NODE_ALL), 0);
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Write("second.ksf", false), text);
}

// An override line ends at its value: the blanks after it are not carried from round to round.
TEST_F(WrittenSceneTest, OverrideLinesLoseTheirTrailingBlanks) {
  const std::string scene = SceneWith("", "") + "override\n{\n later Kd 0.5  \t\n}\n";
  for (bool binary : {false, true})
    EXPECT_NE(RoundTrip(scene, binary).find("override\n{\n later Kd 0.5\n}\n"), std::string::npos);
}

// Update keeps a light group ordered by address, which differs between sessions; the file
// lists it in the order the lights were made.
TEST_F(WrittenSceneTest, LightGroupsAreWrittenInTheOrderTheLightsWereMade) {
  const std::string scene = R"(
point_light { name l1 position 0 3 3 }
point_light { name l2 position 3 0 3 }
point_light { name l3 position -3 0 3 }
)" + SceneWith("", "use_light_group on light_group 3 1 NODE l3 l1 l2");
  for (bool binary : {false, true})
    EXPECT_NE(RoundTrip(scene, binary).find(" light_group 3 1 NODE\n\"l1\" \"l2\" \"l3\"\n"),
              std::string::npos);
}

// A write that releases the scene's arrays leaves the session's own nodes whole: the free
// render that it then refuses, and the session's end after it, find nothing broken.
TEST_F(WrittenSceneTest, ARefusedFreeRenderAfterAReleasingWriteFindsTheRootWhole) {
  ASSERT_TRUE(LoadSceneText(SceneWith("", "")));
  Write("first.ksf", false);
  Forget();
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_RENDER_SCENE_DISCARDED);
  KiEnd();
  EXPECT_EQ(Problems(),
            "scenegraph is unrenderable:  cannot call KiRender() after a call to KiKSFWrite() - try enabling "
            "preserve_scene_data\n");
  LoggedTest::SetUp();
}

}  // namespace
}  // namespace kivrel::testing
