// The example scene with everything in it (examples/scenes/everything.ksf) renders to the same
// floats, bit for bit, whatever the thread count, bucket size and scan order, and a render
// interrupted at any moment, in scene preparation or among the buckets, leaves nothing behind
// that changes the next render of the session.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/session.h"
#include "ki/shader.h"

namespace kivrel::testing {
namespace {

// The examples folder of the source tree.
std::string ExamplesDir() { return KI_EXAMPLE_SCENES_DIR; }

struct Settings {
  int threads, bucket;
  const char* order;
};

constexpr int kWidth = 40, kHeight = 24, kSamples = 2;

// What the interruption test counts: log messages, calls of the render callback, and the
// evaluations of two pass-through shaders, one between the noise and the rock's displacement
// and one before the floor's colour. The render is interrupted at event g_at of kind g_kind.
enum Kind { kMessage, kBucket, kDisplacement, kSurface, kKinds };
const char* const kKindNames[] = {"log message", "render callback", "displacement shader", "floor shader"};

std::atomic<int> g_events[kKinds];
std::atomic<int> g_kind{-1};
std::atomic<int> g_at{0};
char g_moment[160];

void Event(Kind kind, const char* what) {
  const int n = g_events[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  if (kind != g_kind.load(std::memory_order_relaxed) || n != g_at.load(std::memory_order_relaxed)) return;
  std::snprintf(g_moment, sizeof g_moment, "%s", what ? what : kKindNames[kind]);
  KiRenderInterrupt();
}
// Messages count from node initialisation on: the summary before it is printed at one moment.
std::atomic<bool> g_preparing{false};
void OnMessage(uint32_t, int, const char* text, int) {
  if (std::strncmp(text, "initializing ", 13) == 0) g_preparing = true;
  if (g_preparing) Event(kMessage, text);
}
void OnBucket(int stage, int bucket, int, const int*, int*) {
  char what[64];
  std::snprintf(what, sizeof what, "render callback stage %d, bucket %d", stage, bucket);
  Event(kBucket, what);
}

// "float_tap" and "rgb_tap" hand on their "input" unchanged and count themselves.
void FloatTapParams(KtList* params, KtMetaDataStore*) { KiNodeParamFlt(params, -1, "input", 0); }
void RgbTapParams(KtList* params, KtMetaDataStore*) { KiNodeParamRGB(params, -1, "input", 0, 0, 0); }
void FloatTap(KtNode* node, KtShaderGlobals* sg) {
  Event(kDisplacement, nullptr);
  sg->out.FLT = KiShaderEvalParamFuncFlt(sg, node, 0);
}
void RgbTap(KtNode* node, KtShaderGlobals* sg) {
  Event(kSurface, nullptr);
  sg->out.RGB = KiShaderEvalParamFuncRGB(sg, node, 0);
}
const KtCommonMethods kFloatTapCommon = {FloatTapParams, nullptr, nullptr, nullptr};
const KtCommonMethods kRgbTapCommon = {RgbTapParams, nullptr, nullptr, nullptr};
const KtShaderMethods kFloatTapShader = {FloatTap};
const KtShaderMethods kRgbTapShader = {RgbTap};
const KtNodeMethods kFloatTapMethods = {&kFloatTapCommon, &kFloatTapShader};
const KtNodeMethods kRgbTapMethods = {&kRgbTapCommon, &kRgbTapShader};

// The bucket corners of the image in a fixed shuffle, for the "list" order. (Buckets are at
// least 16 pixels wide, so these grids are small.)
KtArray* ShuffledCorners(int bucket) {
  const int columns = (kWidth + bucket - 1) / bucket, rows = (kHeight + bucket - 1) / bucket;
  const int n = columns * rows;
  KtArray* corners = KiArrayAllocate(uint32_t(n), 1, KI_TYPE_POINT2);
  for (int i = 0; i < n; ++i) {
    const int cell = (i * 7 + 3) % n;  // a permutation: no grid here has a multiple of 7 buckets
    const KtPoint2 corner = {float(cell % columns * bucket), float(cell / columns * bucket)};
    KiArraySetPnt2(corners, uint32_t(i), corner);
  }
  return corners;
}

class EverythingRender : public ::testing::Test {
 protected:
  void TearDown() override {
    if (open_) KiEnd();
  }

  // A session of its own for each render, so that everything built lazily is built by it.
  void Open(const Settings& s) {
    if (open_) KiEnd();
    KiBegin();
    open_ = true;
    KiMsgSetConsoleFlags(0);
    ASSERT_EQ(KiKSFLoad((ExamplesDir() + "/everything.ksf").c_str(), KI_NODE_ALL), 0);
    KtNode* options = KiUniverseGetOptions();
    KiNodeSetStr(options, "procedural_searchpath", (ExamplesDir() + "/parts").c_str());
    KiNodeSetInt(options, "xres", kWidth);
    KiNodeSetInt(options, "yres", kHeight);
    KiNodeSetInt(options, "AA_samples", kSamples);
    KiNodeSetInt(options, "threads", s.threads);
    KiNodeSetInt(options, "bucket_size", s.bucket);
    KiNodeSetStr(options, "bucket_scanning", s.order);
    if (std::string(s.order) == "list") KiNodeSetArray(options, "buckets", ShuffledCorners(s.bucket));
    KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA soft_gaussian capture"));
    KtNode* d = KiNode("driver_display");
    KiNodeSetStr(d, "name", "capture");
    KiNodeSetPtr(d, "callback", reinterpret_cast<void*>(&CaptureBucket));
    KiNodeSetPtr(d, "callback_data", &frame_);
    KiNodeSetBool(d, "rgba_packing", false);
  }

  // Puts the two counting shaders into the scene.
  void AddTaps() {
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "float_tap", nullptr, &kFloatTapMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "rgb_tap", nullptr, &kRgbTapMethods, nullptr);
    KtNode* lumps_tap = KiNode("float_tap");
    ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("lumps"), "input", lumps_tap));
    KiNodeSetArray(KiNodeLookUpByName("rock"), "disp_map", KiArray(1, 1, KI_TYPE_NODE, lumps_tap));
    KtNode* floor = KiNodeLookUpByName("floor_wood");
    KtNode* floor_tap = KiNode("rgb_tap");
    const KtRGB color = KiNodeGetRGB(floor, "Kd_color");
    KiNodeSetRGB(floor_tap, "input", color.r, color.g, color.b);
    ASSERT_TRUE(KiNodeLink(floor_tap, "Kd_color", floor));
  }

  // Renders with every event counted; interrupted at event `at` of `kind` when kind is not -1.
  int Render(int kind = -1, int at = 0) {
    frame_.reset(kWidth, kHeight);
    for (auto& n : g_events) n = 0;
    g_preparing = false;
    g_kind = kind;
    g_at = at;
    g_moment[0] = 0;
    KiMsgSetCallback(OnMessage);
    KiMsgSetConsoleFlags(KI_LOG_INFO | KI_LOG_WARNINGS | KI_LOG_ERRORS | KI_LOG_DEBUG | KI_LOG_LOADING |
                         KI_LOG_PLUGINS | KI_LOG_PROGRESS);
    KiRenderSetCallback(OnBucket);
    const int result = KiRender(KI_RENDER_MODE_IMAGE);
    KiRenderSetCallback(nullptr);
    KiMsgSetConsoleFlags(0);
    g_kind = -1;
    return result;
  }

  // A whole render: succeeds and delivers every pixel once.
  std::vector<float> Whole(const char* what) {
    EXPECT_EQ(Render(), KI_SUCCESS) << what;
    for (int w : frame_.writes) EXPECT_EQ(w, 1) << what << ": a pixel not delivered exactly once";
    return frame_.rgba;
  }

  Frame frame_;
  bool open_ = false;
};

size_t Differences(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = a.size() == b.size() ? 0 : a.size() + b.size();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

std::string Describe(const Settings& s) {
  return std::to_string(s.threads) + " threads, bucket " + std::to_string(s.bucket) + ", " + s.order;
}

TEST_F(EverythingRender, SameFloatsForAnyThreadsBucketSizeAndScanOrder) {
  const Settings first = {1, 16, "top"};
  Open(first);
  const std::vector<float> reference = Whole(Describe(first).c_str());
  double sum = 0;
  for (float v : reference) sum += v;
  ASSERT_GT(sum, 0) << "the image is black";
  // Each order once, each thread count and bucket size with several orders.
  const Settings kCases[] = {{3, 64, "top"},    {8, 23, "bottom"}, {3, 16, "left"},   {8, 64, "right"},
                             {3, 23, "random"}, {8, 16, "woven"},  {1, 23, "spiral"}, {3, 16, "hilbert"},
                             {8, 23, "list"},   {1, 16, "list"},   {8, 16, "spiral"}, {3, 23, "top"}};
  for (const Settings& c : kCases) {
    Open(c);
    const std::vector<float> image = Whole(Describe(c).c_str());
    EXPECT_EQ(Differences(image, reference), 0u) << Describe(c);
  }
}

TEST_F(EverythingRender, AnInterruptedRenderChangesNothingForTheNext) {
  const Settings s = {8, 16, "spiral"};
  Open(s);
  AddTaps();
  const std::vector<float> reference = Whole("the uninterrupted render");
  int counts[kKinds];
  for (int k = 0; k < kKinds; ++k) counts[k] = g_events[k].load();
  // Moments spread evenly over each kind of event: the messages of scene preparation and of
  // the builds at the first rays, the displacement of the rock, the buckets and the pixels.
  const int kMoments[kKinds] = {20, 10, 10, 10};
  int interrupted = 0;
  for (int k = 0; k < kKinds; ++k) {
    ASSERT_GT(counts[k], kMoments[k]) << kKindNames[k] << ": too few to choose moments from";
    for (int i = 0; i < kMoments[k]; ++i) {
      const int at = 1 + int(int64_t(i) * (counts[k] - 1) / kMoments[k]);
      Open(s);
      AddTaps();
      const int result = Render(k, at);
      const std::string moment = std::string(kKindNames[k]) + " " + std::to_string(at) + " of " +
                                 std::to_string(counts[k]) + " (" + g_moment + ")";
      EXPECT_TRUE(result == KI_RENDER_INTERRUPTED || result == KI_SUCCESS) << moment << ": result " << result;
      interrupted += result == KI_RENDER_INTERRUPTED;
      const std::vector<float> image = Whole(moment.c_str());
      EXPECT_EQ(Differences(image, reference), 0u) << "after an interruption at " << moment;
    }
  }
  EXPECT_GE(interrupted, 45) << "the moments fell outside the render";
}

}  // namespace
}  // namespace kivrel::testing
