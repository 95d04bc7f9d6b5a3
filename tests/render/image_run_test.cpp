// Whole renders seen from the drivers: how buckets are announced and delivered, the results of
// statements that cannot run, and renders stopped by a request or a signal part way through.
#include <OpenImageIO/imageio.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <tuple>

#include "core/stats.h"
#include "image_fixture.h"
#include "ki/node_entry.h"

namespace kivrel::testing {
namespace {

const char* const kScene = R"(
options
{
 xres 45
 yres 37
 AA_samples 1
 threads 1
 bucket_size 16
 camera cam
 outputs 2 1 STRING "RGBA RGBA filter capture" "RGBA RGBA filter tally"
}
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 50 }
box_filter { name filter width 1 }
flat { name grey color 0.25 0.5 0.75 }
plane { name floor point 0 0 0 normal 0 0 1 shader grey }
)";

// Opens and closes of the "tally" driver, which takes every bucket and writes nothing.
std::atomic<int> g_opens{0}, g_closes{0};

bool AnyType(const KtNode*, uint8_t) { return true; }
const char** NoFile() { return nullptr; }
void Open(KtNode*, KtOutputIterator*, KtBBox2, KtBBox2, int) { ++g_opens; }
bool Needs(KtNode*, int, int, int, int, int) { return true; }
void Prepare(KtNode*, int, int, int, int, int) {}
void Process(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int, int) {}
void Write(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int) {}
void Close(KtNode*, KtOutputIterator*) { ++g_closes; }
void NoParams(KtList*, KtMetaDataStore*) {}
void Init(KtNode* node, void*) { KiDriverInitialize(node, false, nullptr); }
void Finish(KtNode* node) { KiDriverDestroy(node); }
const KtCommonMethods kTallyCommon = {NoParams, Init, nullptr, Finish};
const KtDriverMethods kTallyDriver = {AnyType, NoFile, Open, Needs, Prepare, Process, Write, Close};
const KtNodeMethods kTally = {&kTallyCommon, &kTallyDriver};

// What the display driver saw, in order: (x, y, w, h, delivered).
struct Deliveries {
  Frame* frame = nullptr;
  std::mutex lock;
  std::vector<std::tuple<int, int, int, int, bool>> events;
  enum class Stop { kNone, kInterruptThenAbort, kSignal } stop = Stop::kNone;
};

void Watch(int x, int y, int w, int h, void* buffer, void* data) {
  auto* d = static_cast<Deliveries*>(data);
  {
    std::lock_guard<std::mutex> hold(d->lock);
    d->events.emplace_back(x, y, w, h, buffer != nullptr);
  }
  if (!buffer) return;
  CaptureBucket(x, y, w, h, buffer, d->frame);
  if (d->stop == Deliveries::Stop::kInterruptThenAbort) {
    KiRenderInterrupt();
    KiRenderAbort();
  } else if (d->stop == Deliveries::Stop::kSignal) {
    raise(SIGINT);
  }
  d->stop = Deliveries::Stop::kNone;
}

class ImageRunTest : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    KiNodeEntryInstall(KI_NODE_DRIVER, KI_TYPE_NONE, "tally_driver", nullptr, &kTally, nullptr);
    ASSERT_TRUE(Load(kScene));
    KiNodeSetStr(KiNode("tally_driver"), "name", "tally");
    AddCapture();
    watch_.frame = &frame_;
    KtNode* display = KiNodeLookUpByName("capture");
    KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&Watch));
    KiNodeSetPtr(display, "callback_data", &watch_);
    g_opens = g_closes = 0;
  }

  int Delivered() const {
    int n = 0;
    for (const auto& e : watch_.events) n += std::get<4>(e);
    return n;
  }
  // The full image arrived: every pixel once, none of them black.
  void ExpectFullImage() {
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) {
        ASSERT_EQ(frame_.writes[size_t(y) * frame_.width + x], 1) << x << "," << y;
        ASSERT_EQ(frame_.at(x, y)[1], 0.5f) << x << "," << y;
      }
  }

  Deliveries watch_;
};

// Buckets of 16 over a region that is cut at odd places: every bucket is announced once with a
// null buffer before its single delivery, and the delivered rectangles tile the region.
TEST_F(ImageRunTest, BucketsAreAnnouncedOnceDeliveredOnceAndTileTheRegion) {
  KiNodeSetInt(Options(), "threads", 4);
  KiNodeSetInt(Options(), "region_min_x", 3);
  KiNodeSetInt(Options(), "region_min_y", 5);
  KiNodeSetInt(Options(), "region_max_x", 40);
  KiNodeSetInt(Options(), "region_max_y", 33);
  for (const char* order : {"top", "spiral", "hilbert"}) {
    SCOPED_TRACE(order);
    KiNodeSetStr(Options(), "bucket_scanning", order);
    watch_.events.clear();
    ASSERT_EQ(Render(), KI_SUCCESS);
    std::set<std::tuple<int, int, int, int>> announced, delivered;
    for (const auto& [x, y, w, h, full] : watch_.events) {
      const auto rect = std::make_tuple(x, y, w, h);
      if (!full) {
        EXPECT_TRUE(announced.insert(rect).second) << "announced twice: " << x << "," << y;
        continue;
      }
      EXPECT_EQ(announced.count(rect), 1u) << "delivered unannounced: " << x << "," << y;
      EXPECT_TRUE(delivered.insert(rect).second) << "delivered twice: " << x << "," << y;
    }
    EXPECT_EQ(announced, delivered);
    EXPECT_EQ(delivered.size(), 3u * 2u) << "38 x 29 pixels from (3,5) in buckets of 16";
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 45; ++x) {
        const bool inside = x >= 3 && x <= 40 && y >= 5 && y <= 33;
        ASSERT_EQ(frame_.writes[size_t(y) * 45 + x], inside ? 1 : 0) << x << "," << y;
      }
  }
}

std::vector<std::string>& ProgressLines() {
  static std::vector<std::string> lines;
  return lines;
}
void CaptureProgress(uint32_t mask, int, const char* text, int) {
  if (mask & KI_LOG_PROGRESS) ProgressLines().push_back(text);
}

uint64_t CameraRays() {
  std::unique_ptr<ThreadStats, void (*)(ThreadStats*)> total(SumAllThreadStats(), ThreadStats::destroy);
  return total ? total->rays_by_depth[0].types[RayCountRecord::kCamera].rays : 0;
}

// The counts go on over the session's renders: a second render of one pixel sample after one of
// four adds a quarter of the first's camera rays, and its progress lines say one ray a pixel
// from the first.
TEST_F(ImageRunTest, RaysAccumulateOverRendersWhileProgressCountsEachPass) {
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  KiMsgSetCallback(CaptureProgress);
  KiNodeSetInt(Options(), "AA_samples", 2);
  ASSERT_EQ(Render(), KI_SUCCESS);
  const uint64_t first = CameraRays();
  EXPECT_GE(first, 4u * 45 * 37);
  KiNodeSetInt(Options(), "AA_samples", 1);
  ProgressLines().clear();
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(CameraRays() * 4, first * 5);
  ASSERT_FALSE(ProgressLines().empty());
  for (const std::string& line : ProgressLines()) EXPECT_TRUE(line.ends_with("done - 1 rays/pixel")) << line;
  KiMsgResetCallback();
}

// Each condition gives its result before any driver is opened, and a render of the scene as
// it was is whole again.
TEST_F(ImageRunTest, RendersThatCannotRun) {
  KtNode* cam = KiNodeLookUpByName("cam");
  KtArray* two = KiArrayAllocate(2, 1, KI_TYPE_STRING);
  KiArraySetStr(two, 0, "RGBA RGBA filter capture");
  KiArraySetStr(two, 1, "Z FLOAT filter capture");  // the display driver takes one output
  const struct {
    const char* what;
    std::function<void()> spoil, mend;
    int result;
  } kCases[] = {
      {"no camera", [] { KiNodeSetPtr(KiUniverseGetOptions(), "camera", nullptr); },
       [cam] { KiNodeSetPtr(KiUniverseGetOptions(), "camera", cam); }, KI_RENDER_NO_CAMERA},
      {"a shader as camera",
       [] { KiNodeSetPtr(KiUniverseGetOptions(), "camera", KiNodeLookUpByName("grey")); },
       [cam] { KiNodeSetPtr(KiUniverseGetOptions(), "camera", cam); }, KI_RENDER_NOT_A_CAMERA},
      {"no rows with a region",
       [] {
         KiNodeSetInt(KiUniverseGetOptions(), "region_min_x", 2);
         KiNodeSetInt(KiUniverseGetOptions(), "yres", 0);
       },
       [] {
         KiNodeSetInt(KiUniverseGetOptions(), "region_min_x", INT32_MIN);
         KiNodeSetInt(KiUniverseGetOptions(), "yres", 37);
       },
       KI_RENDER_BAD_REGION},
      {"null outputs", [] { KiNodeSetArray(KiUniverseGetOptions(), "outputs", nullptr); }, [] {},
       KI_RENDER_NO_OUTPUTS},
      {"two outputs to one display", [two] { KiNodeSetArray(KiUniverseGetOptions(), "outputs", two); }, [] {},
       KI_RENDER_NO_OUTPUTS},
  };
  KtArray* outputs = KiArrayCopy(KiNodeGetArray(Options(), "outputs"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    watch_.events.clear();
    EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), c.result);
    EXPECT_EQ(g_opens, 0) << "nothing is opened for a render that cannot run";
    EXPECT_TRUE(watch_.events.empty());
    c.mend();
  }
  KiNodeSetArray(Options(), "outputs", outputs);
  ASSERT_EQ(Render(), KI_SUCCESS);
  ExpectFullImage();
}

// The first request of a render wins; every driver opened is closed, and the next render of
// the session is whole.
TEST_F(ImageRunTest, InterruptThenAbortStopsTheRenderAsInterrupted) {
  watch_.stop = Deliveries::Stop::kInterruptThenAbort;
  EXPECT_EQ(Render(), KI_RENDER_INTERRUPTED);
  EXPECT_EQ(Delivered(), 1) << "one worker stops after its first bucket";
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_closes, 1);

  watch_.events.clear();
  EXPECT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Delivered(), 3 * 3);
  EXPECT_EQ(g_closes, 2);
  ExpectFullImage();
}

// An interrupt from the keyboard stops the render as aborted; its file, which would hold only
// the buckets done before the stop, is not written. The session goes on, and a scene loaded
// afterwards renders.
TEST_F(ImageRunTest, InterruptSignalStopsTheRenderAndTheSessionGoesOn) {
  const std::string path = ::testing::TempDir() + "ki_interrupted_" + std::to_string(getpid()) + ".exr";
  std::remove(path.c_str());
  KtNode* file = KiNode("driver_exr");
  KiNodeSetStr(file, "name", "file");
  KiNodeSetStr(file, "filename", path.c_str());
  KtArray* outputs = KiArrayAllocate(3, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, "RGBA RGBA filter capture");
  KiArraySetStr(outputs, 1, "RGBA RGBA filter tally");
  KiArraySetStr(outputs, 2, "RGBA RGBA filter file");
  KiNodeSetArray(Options(), "outputs", outputs);

  watch_.stop = Deliveries::Stop::kSignal;
  EXPECT_EQ(Render(), KI_RENDER_ABORTED);
  EXPECT_LT(Delivered(), 3 * 3) << "the render stops early";
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_closes, 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::remove(path.c_str());

  KiNodeDestroy(KiNodeLookUpByName("floor"));
  ASSERT_TRUE(Load("plane { name floor2 point 0 0 0 normal 0 0 1 shader grey }\n"));
  watch_.events.clear();
  EXPECT_EQ(Render(), KI_SUCCESS);
  ExpectFullImage();
}

}  // namespace
}  // namespace kivrel::testing
