// What shaders pass to each other in whole renders: messages along the path of one camera
// sample, and the inputs of a shader linked per component to one source.
#include <atomic>

#include "ki/messages.h"
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

// Shared by the messenger and the source, neither of which declares parameters of its own.
void NoParams(KtList*, KtMetaDataStore*) {}

// ---- Messages: the camera hit marks its sample and sends a mirror ray up to a ceiling.

std::atomic<int> g_camera_hits{0}, g_leaks{0};

// Packs the pixel and the sample index into one number that no other sample of the frame shares,
// provided that x stays below 1000 and the index below 64: pixel (2, 1), sample 4 gives (1000 + 2)
// * 64 + 4 = 64132.
int SampleMark(const KtShaderGlobals* sg) {
  return int(sg->pixel_y * 1000 + sg->pixel_x) * 64 + sg->sample_index;
}

// One shader serves both planes and tells them apart by the ray that arrives: a camera ray means
// the floor, anything else the ceiling. The leak check has to come before the mark is set, or each
// sample would find its own.
void MessengerEvaluate(KtNode*, KtShaderGlobals* sg) {
  if (sg->ray_type & KI_RAY_CAMERA) {
    ++g_camera_hits;
    int seen = 0;
    // Whatever an earlier sample on this thread left, at either hit, is gone.
    if (KiMessageGetIntFunc(sg, "mark", &seen) || KiMessageGetIntFunc(sg, "deep", &seen)) ++g_leaks;
    // Set before the trace, because the ceiling's evaluation runs inside KiTrace and looks for it
    // there.
    KiMessageSetIntFunc(sg, "mark", SampleMark(sg));
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_REFLECTION, &sg->point, nullptr, 1e30, sg);
    KtTraceResult result;
    KiTrace(&ray, &result);
    // The floor hands on the ceiling's answer unchanged, so the frame shows what the reflection
    // hit found.
    sg->out.RGB = result.color;
    return;
  }
  // No sample's mark is negative, so a message that was not found cannot pass for a match.
  int mark = -1;
  const bool found = KiMessageGetIntFunc(sg, "mark", &mark);
  sg->out.RGB = {found ? 1.0f : 0.0f, mark == SampleMark(sg) ? 1.0f : 0.0f, 0.25f};
  // Left behind for the leak check: the next camera hit must not see what a reflection hit wrote.
  KiMessageSetIntFunc(sg, "deep", 1);
}

const KtCommonMethods kMessengerCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kMessengerShader = {MessengerEvaluate};
const KtNodeMethods kMessenger = {&kMessengerCommon, &kMessengerShader};

// The ceiling at z = 10 lies behind the camera, which looks down from z = 5, so that only the
// mirror ray reaches it; a reflection depth of 1 allows that single bounce.
const char* const kMirrorScene = R"(
options
{
 xres 12
 yres 9
 AA_samples 3
 threads 4
 GI_reflection_depth 1
 camera cam
 outputs 1 1 STRING "RGB RGB filter capture"
}
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 40 }
box_filter { name filter }
messenger { name m }
plane { name floor point 0 0 0 normal 0 0 1 shader m }
plane { name ceiling point 0 0 10 normal 0 0 -1 shader m }
)";

class ShadingRenderTest : public ImageRender {};

TEST_F(ShadingRenderTest, AMessageReachesTheReflectionHitOfItsSampleAndNoOtherSample) {
  // The type has to exist before the scene is loaded, as the text creates a node of it.
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "messenger", nullptr, &kMessenger, nullptr);
  ASSERT_TRUE(Load(kMirrorScene));
  AddCapture();
  g_camera_hits = g_leaks = 0;
  ASSERT_EQ(Render(), KI_SUCCESS);
  // 12 by 9 pixels with 3 * 3 samples each make 972 camera hits at the least.
  EXPECT_GE(g_camera_hits.load(), 12 * 9 * 9);
  EXPECT_EQ(g_leaks.load(), 0);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) {
      const float* p = frame_.at(x, y);
      EXPECT_FLOAT_EQ(p[0], 1) << x << "," << y << ": the reflection hit found the message";
      EXPECT_FLOAT_EQ(p[1], 1) << x << "," << y << ": of its own sample";
      EXPECT_FLOAT_EQ(p[2], 0.25f) << x << "," << y;
    }
}

// ---- Links: a counting source feeds r and g of a reader's colour.

std::atomic<int> g_source_runs{0}, g_reads{0};

// The average, 2.25 / 3 = 0.75, differs from the red, 0.5, so the two links give results that can
// be told apart.
void SourceEvaluate(KtNode*, KtShaderGlobals* sg) {
  ++g_source_runs;
  sg->out.RGB = {0.5f, 0.75f, 1.0f};
}
const KtCommonMethods kSourceCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kSourceShader = {SourceEvaluate};
const KtNodeMethods kSource = {&kSourceCommon, &kSourceShader};

// Red and green default to 0, so a value in either must come through its link.
void ReaderParams(KtList* params, KtMetaDataStore*) { KiNodeParamRGB(params, -1, "color", 0, 0, 0.25f); }
void ReaderEvaluate(KtNode* node, KtShaderGlobals* sg) {
  ++g_reads;
  // Parameter 0 is "color", the only one that ReaderParams declares.
  sg->out.RGB = KiShaderEvalParamFuncRGB(sg, node, 0);
}
const KtCommonMethods kReaderCommon = {ReaderParams, nullptr, nullptr, nullptr};
const KtShaderMethods kReaderShader = {ReaderEvaluate};
const KtNodeMethods kReader = {&kReaderCommon, &kReaderShader};

const char* const kLinkedScene = R"(
options
{
 xres 10
 yres 8
 AA_samples 2
 threads 4
 camera cam
 outputs 1 1 STRING "RGB RGB filter capture"
}
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 40 }
box_filter { name filter }
counting_source { name src }
reader { name rd }
plane { name floor point 0 0 0 normal 0 0 1 shader rd }
)";

TEST_F(ShadingRenderTest, ASourceLinkedToTwoComponentsRunsOncePerRead) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "counting_source", nullptr, &kSource, nullptr);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "reader", nullptr, &kReader, nullptr);
  ASSERT_TRUE(Load(kLinkedScene));
  AddCapture();
  KtNode* src = KiNodeLookUpByName("src");
  KtNode* reader = KiNodeLookUpByName("rd");
  ASSERT_TRUE(KiNodeLinkOutput(src, "", reader, "color.r"));   // the colour's average, 0.75
  ASSERT_TRUE(KiNodeLinkOutput(src, "r", reader, "color.g"));  // its red, 0.5
  g_source_runs = g_reads = 0;
  ASSERT_EQ(Render(), KI_SUCCESS);
  // Without a read, the equality below would hold as 0 == 0 and prove nothing.
  EXPECT_GT(g_reads.load(), 0);
  // Two links into one parameter still cost one run; evaluating the source for each component
  // would count two runs per read.
  EXPECT_EQ(g_source_runs.load(), g_reads.load());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) {
      const float* p = frame_.at(x, y);
      EXPECT_FLOAT_EQ(p[0], 0.75f) << x << "," << y;
      EXPECT_FLOAT_EQ(p[1], 0.5f) << x << "," << y;
      EXPECT_FLOAT_EQ(p[2], 0.25f) << x << "," << y;  // unlinked: the node's own value
    }
}

}  // namespace
}  // namespace kivrel::testing
