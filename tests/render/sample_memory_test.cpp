// Renders at sample counts beyond reason and with inputs that would never end: the samples of
// a bucket stay within a budget, the image does not depend on how the samples were tiled, and
// a texture on a FIFO cannot hold the render.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/finishes_within.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "image_fixture.h"
#include "render/render_run.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

class SampleMemoryTest : public LoggedTest {
 protected:
  void TearDown() override {
    SetSampleBufferBudget(kSampleBufferBudget);
    LoggedTest::TearDown();
  }
  static bool LoadText(const std::string& text) { return LoadSceneText(text); }
  void AddCapture() { AddCaptureDriver(&frame_); }
  int Render() {
    KtNode* o = KiUniverseGetOptions();
    frame_.reset(KiNodeGetInt(o, "xres"), KiNodeGetInt(o, "yres"));
    return KiRender(KI_RENDER_MODE_IMAGE);
  }
  // The most memory that any worker's samples held in the last render.
  static uint64_t LargestSampleBuffer() {
    uint64_t most = 0;
    for (int t = 0; t < kMaxWorkers; ++t)
      if (const ThreadStats* s = TheRuntime().thread_stats[t]) most = std::max(most, s->aov_sample_memory);
    return most;
  }

  Frame frame_;
};

std::string Scene(int xres, int yres, int aa, const std::string& filter, const std::string& shader) {
  return "options\n{\n xres " + std::to_string(xres) + "\n yres " + std::to_string(yres) + "\n AA_samples " +
         std::to_string(aa) +
         "\n threads 4\n bucket_size 16\n camera cam\n"
         " outputs 1 1 STRING \"RGBA RGBA filter capture\"\n}\n"
         "persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 40 }\n" +
         filter + "\n" + shader + "\nsphere { name ball center 0.3 -0.2 0 radius 1 shader surface }\n";
}

// 65025 samples a pixel: a whole bucket of them would take gigabytes per worker, while a few
// pixels' worth is all that a tiny image needs.
TEST_F(SampleMemoryTest, ATinyRenderAtTheLargestCountKeepsItsSamplesSmall) {
  ASSERT_TRUE(LoadText(Scene(2, 2, 100000000, "box_filter { name filter width 1 }",
                             "flat { name surface color 0.25 0.5 0.75 }")));
  AddCapture();
  int result = -1;
  FinishesWithin(std::chrono::seconds(120), "the render", [&] { result = Render(); });
  ASSERT_EQ(result, KI_SUCCESS);
  const uint64_t most = LargestSampleBuffer();
  EXPECT_GT(most, uint64_t(4) * 65025 * 16) << "the four pixels' colours at least";
  EXPECT_LT(most, uint64_t(300) << 20);
  const float* ball = frame_.at(0, 1);
  EXPECT_GT(ball[3], 0.1f) << "the ball covers part of the pixel";
  EXPECT_NEAR(ball[0], 0.25f * ball[3], 1e-5f);
}

// Over budget, a bucket's samples are kept in tiles, one after another; each tile traces its
// own margin again, and every sample is a function of its pixel, so the image is the same bit
// for bit.
TEST_F(SampleMemoryTest, TiledSamplesGiveTheSameImageAsWholeBuckets) {
  const std::string scene = Scene(37, 29, 3, "gaussian_filter { name filter width 3 }",
                                  "utility { name surface shade_mode ndoteye color_mode n }");
  std::vector<float> whole;
  for (const uint64_t budget : {kSampleBufferBudget, uint64_t(20) << 10, uint64_t(1)}) {
    KiEnd();
    LoggedTest::SetUp();
    SetSampleBufferBudget(budget);
    ASSERT_TRUE(LoadText(scene));
    AddCapture();
    ASSERT_EQ(Render(), KI_SUCCESS) << budget;
    int tiled = 0;
    for (const LoggedLine& l : CapturedLines())
      tiled += l.text.rfind("keeping the samples of each bucket in tiles of ", 0) == 0;
    EXPECT_EQ(tiled, budget == kSampleBufferBudget ? 0 : 1) << budget;
    if (whole.empty()) {
      whole = frame_.rgba;
      continue;
    }
    EXPECT_EQ(std::memcmp(whole.data(), frame_.rgba.data(), whole.size() * sizeof(float)), 0) << budget;
    for (int w : frame_.writes) ASSERT_EQ(w, 1) << budget;
  }
}

// A texture on a FIFO once held every worker for ever, out of reach of an abort: now the file
// is refused, the lookups give the error colour, and the render ends or stops when asked.
TEST_F(SampleMemoryTest, ATextureOnAFifoCannotHoldTheRender) {
  const std::string dir = std::filesystem::temp_directory_path() / ("ki_fifo_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/texture.tx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(LoadText(Scene(24, 16, 2, "box_filter { name filter width 1 }",
                             "image { name surface filename \"" + fifo + "\" }")));
  AddCapture();
  KiNodeSetRGB(KiUniverseGetOptions(), "error_color_bad_texture", 0, 1, 0);
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  for (const bool abort : {false, true}) {
    Forget();
    int result = -1;
    FinishesWithin(std::chrono::seconds(60), abort ? "the aborted render" : "the render", [&] {
      std::atomic<bool> done{false};
      std::thread render([&] {
        result = Render();
        done = true;
      });
      while (abort && !done && !KiRendering()) std::this_thread::yield();
      if (abort) KiRenderAbort();
      render.join();
    });
    EXPECT_TRUE(result == KI_SUCCESS || (abort && result == KI_RENDER_ABORTED)) << result;
    if (abort) continue;
    EXPECT_EQ(Errors("[texturesys] not a regular file (filename = \"" + fifo + "\")"), 1);
    EXPECT_NEAR(frame_.at(12, 8)[1], 1.0f, 1e-5f) << "the ball shows the error colour";
    EXPECT_NEAR(frame_.at(12, 8)[0], 0.0f, 1e-5f);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivrel::testing
