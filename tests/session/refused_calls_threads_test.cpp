// Calls that change the scene or the session, made while a render runs: from another host
// thread, from the render callback, from a driver's method and from a shader's. Each one is
// refused with an error that names it and changes nothing; the render ends as it would have,
// and the host renders again. Scene calls racing with renders on another thread meet either
// no render or a refusal, never half of one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ki.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

enum class Place { kNone, kHostThread, kCallback, kDriver, kShader };

struct Scene {
  KtNode* options = nullptr;
  KtNode* ball = nullptr;
  KtNode* light = nullptr;
  KtNode* tint = nullptr;
  KtNode* surface = nullptr;
  std::string ksf_in, ksf_out;
};

// What the current test asks for, read by the methods and the callback on render threads.
std::atomic<Place> g_place{Place::kNone};
std::atomic<bool> g_tried{false};      // the table ran (once per render)
std::atomic<bool> g_opened{false};     // the driver is open: a render holds the session
std::atomic<bool> g_host_done{false};  // the host thread made its calls
Scene g_scene;
std::mutex g_lock;
std::vector<std::string> g_not_refused;  // the calls that changed something

void NoParams(KtList*, KtMetaDataStore*) {}

// Every call the headers refuse during a render, with the message its refusal logs and a
// check that it changed nothing.
struct RefusedCall {
  const char* message;
  std::function<bool()> refused;
};

std::vector<RefusedCall> RefusedCalls() {
  const Scene& s = g_scene;
  const std::string busy = ": a render is already in progress";
  return {
      {"KiRender()", [] { return KiRender(KI_RENDER_MODE_IMAGE) == KI_ERROR; }},
      {"KiEnd()",
       [] {
         KiEnd();
         return KiUniverseIsActive();
       }},
      {"KiKSFLoad()",
       [&] { return KiKSFLoad(s.ksf_in.c_str(), KI_NODE_ALL) == -1 && !KiNodeLookUpByName("loaded"); }},
      {"KiKSFWrite()",
       [&] {
         return KiKSFWrite(s.ksf_out.c_str(), KI_NODE_ALL, false, false) == -1 &&
                access(s.ksf_out.c_str(), F_OK) != 0;
       }},
      {"KiNode()", [] { return KiNode("sphere") == nullptr; }},
      {"KiNodeClone()", [&] { return KiNodeClone(s.ball) == nullptr; }},
      {"KiNodeSetInt()",
       [&] {
         KiNodeSetInt(s.options, "xres", 7);
         return KiNodeGetInt(s.options, "xres") == 16;
       }},
      {"KiNodeSetStr()",
       [&] {
         KiNodeSetStr(s.ball, "name", "renamed");
         return std::string(KiNodeGetName(s.ball)) == "ball";
       }},
      {"KiNodeSetArray()",
       [&] {
         KtArray* radius = KiArray(1, 1, KI_TYPE_FLOAT, 9.0f);
         KiNodeSetArray(s.ball, "radius", radius);
         const bool kept = KiNodeGetArray(s.ball, "radius") != radius;
         if (kept) KiArrayDestroy(radius);  // a refused array stays the caller's
         return kept;
       }},
      {"KiNodeSetAttributes()",
       [&] {
         KiNodeSetAttributes(s.options, "xres 9");
         return KiNodeGetInt(s.options, "xres") == 16;
       }},
      {"KiNodeSetDisabled()",
       [&] {
         KiNodeSetDisabled(s.ball, true);
         return !KiNodeIsDisabled(s.ball);
       }},
      {"KiNodeReset()",
       [&] {
         KiNodeReset(s.light);
         return KiNodeGetPnt(s.light, "position").y == 3;
       }},
      {"KiNodeResetParameter()",
       [&] {
         KiNodeResetParameter(s.light, "position");
         return KiNodeGetPnt(s.light, "position").y == 3;
       }},
      {"KiNodeLinkOutput()",
       [&] { return !KiNodeLink(s.tint, "color", s.surface) && !KiNodeIsLinked(s.surface, "color"); }},
      {"KiNodeDeclare()", [&] { return !KiNodeDeclare(s.ball, "tag", "constant FLOAT"); }},
      {"KiLoadPlugins()",
       [] {
         KiLoadPlugins("/nonexistent/plugins");
         return true;
       }},
      {"KiMetaDataLoadFile()", [] { return !KiMetaDataLoadFile("/nonexistent/kivrel.mtd"); }},
      {"KiNodeEntryInstall()",
       [] {
         static const KtCommonMethods common = {NoParams, nullptr, nullptr, nullptr};
         static const KtNodeMethods methods = {&common, nullptr};
         KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "late_type", nullptr, &methods, nullptr);
         return KiNodeEntryLookUp("late_type") == nullptr;
       }},
      {"KiNodeEntryUninstall()",
       [] {
         KiNodeEntryUninstall("call_shader");
         return KiNodeEntryLookUp("call_shader") != nullptr;
       }},
      {"KiTest()", [] { return !KiTest(); }},
  };
}

// Runs the table once per render, from whichever thread first gets here at the test's place.
void TryRefusedCalls(Place here) {
  if (g_place.load() != here || g_tried.exchange(true)) return;
  for (const RefusedCall& call : RefusedCalls())
    if (!call.refused()) {
      const std::lock_guard<std::mutex> hold(g_lock);
      g_not_refused.push_back(call.message);
    }
}

// "call_shader": a flat colour; its evaluate makes the calls when the test asks.
void ShaderEvaluate(KtNode*, KtShaderGlobals* sg) {
  TryRefusedCalls(Place::kShader);
  sg->out.RGBA = {0.5f, 0.5f, 0.5f, 1};
}

// "call_driver": writes nothing; its open makes the calls, or holds the render open until
// the host thread has made them.
void DriverInit(KtNode* node, void*) { KiDriverInitialize(node, false, nullptr); }
void DriverFinish(KtNode* node) { KiDriverDestroy(node); }
bool AnyPixels(const KtNode*, uint8_t) { return true; }
const char** NoFile() { return nullptr; }
void DriverOpen(KtNode*, KtOutputIterator*, KtBBox2, KtBBox2, int) {
  TryRefusedCalls(Place::kDriver);
  if (g_place.load() != Place::kHostThread) return;
  g_opened = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_host_done.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
bool NeedsBucket(KtNode*, int, int, int, int, int) { return true; }
void PrepareBucket(KtNode*, int, int, int, int, int) {}
void ProcessBucket(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int, int) {}
void WriteBucket(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int) {}
void DriverClose(KtNode*, KtOutputIterator*) {}

void Callback(int, int, int, const int*, int*) { TryRefusedCalls(Place::kCallback); }

class RefusedCallsTest : public LoggedTest, public ::testing::WithParamInterface<Place> {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    static const KtCommonMethods shader_common = {NoParams, nullptr, nullptr, nullptr};
    static const KtShaderMethods shader = {ShaderEvaluate};
    static const KtNodeMethods shader_methods = {&shader_common, &shader};
    static const KtCommonMethods driver_common = {NoParams, DriverInit, nullptr, DriverFinish};
    static const KtDriverMethods driver = {AnyPixels,     NoFile,        DriverOpen,  NeedsBucket,
                                           PrepareBucket, ProcessBucket, WriteBucket, DriverClose};
    static const KtNodeMethods driver_methods = {&driver_common, &driver};
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGBA, "call_shader", nullptr, &shader_methods, nullptr);
    KiNodeEntryInstall(KI_NODE_DRIVER, KI_TYPE_NONE, "call_driver", nullptr, &driver_methods, nullptr);

    Scene& s = g_scene;
    s.options = KiUniverseGetOptions();
    KtNode* camera = KiNode("persp_camera");
    KiNodeSetPnt(camera, "position", 0, 0, 6);
    s.ball = KiNode("sphere");
    KiNodeSetStr(s.ball, "name", "ball");
    KiNodeSetPtr(s.ball, "shader", KiNode("call_shader"));
    s.light = KiNode("point_light");
    KiNodeSetPnt(s.light, "position", 0, 3, 4);
    s.tint = KiNode("utility");
    s.surface = KiNode("utility");
    KiNodeSetStr(KiNode("gaussian_filter"), "name", "filter");
    KiNodeSetStr(KiNode("call_driver"), "name", "probe");
    KiNodeSetPtr(s.options, "camera", camera);
    KiNodeSetInt(s.options, "xres", 16);
    KiNodeSetInt(s.options, "yres", 16);
    KiNodeSetInt(s.options, "threads", 2);
    // A refused call is an error; the render must end as it would have without it.
    KiNodeSetBool(s.options, "abort_on_error", false);
    KiNodeSetArray(s.options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA filter probe"));
    KiRenderSetCallback(Callback);

    // Each process its own files: the cases of this test run side by side.
    const std::string stem = ::testing::TempDir() + "refused_calls_" + std::to_string(getpid());
    s.ksf_in = stem + "_in.ksf";
    s.ksf_out = stem + "_out.ksf";
    std::remove(s.ksf_out.c_str());
    FILE* f = std::fopen(s.ksf_in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("sphere\n{\n name loaded\n}\n", f);
    std::fclose(f);

    g_place = Place::kNone;
    g_tried = g_opened = g_host_done = false;
    g_not_refused.clear();
    Forget();
  }
  void TearDown() override {
    g_place = Place::kNone;
    KiRenderSetCallback(nullptr);
    LoggedTest::TearDown();
    std::remove(g_scene.ksf_in.c_str());
    std::remove(g_scene.ksf_out.c_str());
  }

  static int Refusals(const std::string& call) { return Errors(call + ": a render is already in progress"); }
};

TEST_P(RefusedCallsTest, RefusedDuringTheRenderThenRendersAgain) {
  g_place = GetParam();
  std::thread host;
  if (GetParam() == Place::kHostThread)
    host = std::thread([] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!g_opened.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      TryRefusedCalls(Place::kHostThread);
      g_host_done = true;
    });
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  if (host.joinable()) host.join();
  ASSERT_TRUE(g_tried.load()) << "the calls were never made";
  EXPECT_TRUE(g_not_refused.empty()) << g_not_refused.front() << " changed the scene or the session";
  for (const RefusedCall& call : RefusedCalls()) EXPECT_EQ(Refusals(call.message), 1) << call.message;

  // The session is whole: the scene takes changes again, and renders them.
  g_place = Place::kNone;
  Forget();
  KiNodeSetInt(g_scene.options, "xres", 8);
  EXPECT_EQ(KiNodeGetInt(g_scene.options, "xres"), 8);
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_EQ(KiKSFLoad(g_scene.ksf_in.c_str(), KI_NODE_ALL), 0);
  EXPECT_NE(KiNodeLookUpByName("loaded"), nullptr);
  for (const LoggedLine& line : CapturedLines()) EXPECT_NE(line.severity, KI_SEVERITY_ERROR) << line.text;
}

std::string PlaceName(const ::testing::TestParamInfo<Place>& info) {
  static const char* const kNames[] = {"None", "HostThread", "Callback", "Driver", "Shader"};
  return kNames[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, RefusedCallsTest,
                         ::testing::Values(Place::kHostThread, Place::kCallback, Place::kDriver,
                                           Place::kShader),
                         PlaceName);

// The destruction of a node keeps the warning it always gave during a render.
TEST_F(RefusedCallsTest, NodeDestroyDuringTheRenderWarns) {
  static std::atomic<bool> destroyed{true};
  g_place = Place::kCallback;
  g_tried = true;  // the table stays out of this one
  KiRenderSetCallback([](int, int, int, const int*, int*) {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) destroyed = KiNodeDestroy(g_scene.ball);
  });
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(Warnings("cannot destroy node \"ball\" while rendering; ignoring call to KiNodeDestroy()"), 1);
  EXPECT_TRUE(KiNodeDestroy(g_scene.ball));
}

// A host thread that creates, changes and destroys nodes over and over while the main thread
// renders: each call runs wholly before or after a render, or is refused; none meets half of
// one (the thread sanitizer sees to that), and every node it kept can be destroyed after.
TEST_F(RefusedCallsTest, SceneCallsRacingWithRendersMeetNoneOrARefusal) {
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<KtNode*> kept;
  std::thread host([&] {
    for (int i = 0; !done.load(); ++i) {
      KtNode* node = KiNode("sphere");
      if (!node) {
        refused.fetch_add(1);
        continue;
      }
      KiNodeSetStr(node, "name", ("extra" + std::to_string(i)).c_str());
      KtArray* radius = KiArray(1, 1, KI_TYPE_FLOAT, 0.1f);
      KiNodeSetArray(node, "radius", radius);
      if (KiNodeGetArray(node, "radius") != radius) KiArrayDestroy(radius);
      if (!KiNodeDestroy(node)) kept.push_back(node);
    }
  });
  for (int render = 0; render < 4; ++render) EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  done = true;
  host.join();
  EXPECT_GT(refused.load(), 0) << "the host's calls never met a render";
  for (KtNode* node : kept) EXPECT_TRUE(KiNodeDestroy(node));
}

}  // namespace
}  // namespace kivrel::testing
