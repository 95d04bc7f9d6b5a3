// Scenes whose values no sensible scene holds, through the public interface: each renders or
// fails with its message, and a stop ends the ones that would run for a very long time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/finishes_within.h"
#include "core/stderr_capture.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

std::mutex g_lock;
std::vector<std::string> g_messages;  // warnings and errors

void KeepMessages(uint32_t, int severity, const char* text, int) {
  if (severity != KI_SEVERITY_WARNING && severity != KI_SEVERITY_ERROR) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_messages.push_back(text);
}

bool Logged(const std::string& piece) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const std::string& m : g_messages)
    if (m.find(piece) != std::string::npos) return true;
  return false;
}

std::string AllMessages() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::string all;
  for (const std::string& m : g_messages) all += m + "\n";
  return all;
}

// A small image of a ball lit by a point light, caught by the fixture's display driver.
constexpr const char* kBase = R"(
options { xres 16 yres 12 AA_samples 1 camera cam outputs "RGBA RGBA box capture" }
persp_camera { name cam position 0 0 6 look_at 0 0 0 }
box_filter { name box }
standard { name surf }
sphere { name ball radius 1.5 shader surf }
point_light { name key position 3 3 3 intensity 30 }
)";

class HostileScene : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_messages.clear();
    }
    KiMsgSetCallback(KeepMessages);
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
    AddCapture();
  }
  void TearDown() override {
    KiMsgSetCallback(nullptr);
    ImageRender::TearDown();
  }

  // A new session for the next case of a table.
  void Restart() {
    TearDown();
    SetUp();
  }

  // The base scene and the text after it, rendered; the render must end within the limit.
  int RenderScene(const std::string& more) {
    EXPECT_TRUE(Load(std::string(kBase) + more));
    int result = -1;
    FinishesWithin(std::chrono::seconds(60), "the render", [&] { result = Render(); });
    return result;
  }

  // As RenderScene, with a stop sent once the render has run a little while, and again until
  // the render has ended, so that a stop that comes too early is not lost.
  int RenderAndStop(const std::string& more, void (*stop)()) {
    EXPECT_TRUE(Load(std::string(kBase) + more));
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      while (!ended.load()) {
        if (KiRendering()) stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    int result = -1;
    FinishesWithin(std::chrono::seconds(60), "the stopped render", [&] { result = Render(); });
    ended.store(true);
    stopper.join();
    return result;
  }
};

void Abort() { KiRenderAbort(); }
void Terminate() { kill(getpid(), SIGTERM); }

TEST_F(HostileScene, ALightFilterThatRunsTheLightLoopIsSkippedWithAWarning) {
  const struct {
    const char* scene;
    const char* warning;
  } kCases[] = {
      {"point_light { name lit position -3 3 3 intensity 20 filters 1 1 NODE surf }",
       "[lights] lit: filter surf runs a light loop of its own and is skipped"},
      {"volume_scattering { name atmos }\n"
       "spot_light { name lit position -3 3 3 look_at 0 0 0 intensity 20 filters 1 1 NODE atmos }",
       nullptr},  // the warning comes once in the life of the process
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scene);
    ASSERT_EQ(RenderScene(c.scene), KI_SUCCESS);
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning)) << AllMessages();
    }
    const std::vector<float> filtered = frame_.rgba;
    // A skipped filter leaves its light as it is without one, and the light still lights.
    KtNode* lit = KiNodeLookUpByName("lit");
    KiNodeSetArray(lit, "filters", KiArrayAllocate(0, 1, KI_TYPE_NODE));
    ASSERT_EQ(Render(), KI_SUCCESS);
    EXPECT_EQ(filtered, frame_.rgba);
    KiNodeSetDisabled(lit, true);
    ASSERT_EQ(Render(), KI_SUCCESS);
    EXPECT_NE(filtered, frame_.rgba);
    Restart();
  }
}

// A field whose shader traces rays would meet its own surface again, and march its field again,
// until the stack is gone.
TEST_F(HostileScene, RaysThatAnImplicitFieldTracesMeetNoImplicitSurface) {
  ASSERT_EQ(RenderScene("standard { name mirror Kd 0 Kr 1 }\n"
                        "implicit { name blob field mirror min -1 -1 -1 max 1 1 1 shader surf }"),
            KI_SUCCESS)
      << AllMessages();
  EXPECT_TRUE(Logged("[implicit] blob: field mirror traces rays, which meet no implicit surface"))
      << AllMessages();
}

TEST_F(HostileScene, ARegionBeyondThePixelRangeIsRefusedWithItsValuesAsWritten) {
  const struct {
    const char* region;
    const char* error;
  } kCases[] = {
      {"region_min_x 0 region_max_x 10 region_min_y 2147483646 region_max_y 2147483647",
       "invalid render region (0,2147483646)-->(10,2147483647)"},
      {"region_min_x -2147483647 region_max_x -2147483600 region_min_y 0 region_max_y 3",
       "invalid render region (-2147483647,0)-->(-2147483600,3)"},
      {"region_min_x 0 region_max_x 2147483647 region_min_y 0 region_max_y 0",
       "invalid render region (0,0)-->(2147483647,0)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.region);
    ASSERT_EQ(RenderScene(std::string("options { ") + c.region + " }"), KI_RENDER_BAD_REGION);
    EXPECT_TRUE(Logged(c.error)) << AllMessages();
    Restart();
  }
}

TEST_F(HostileScene, CountsNoShapeCanHaveAreRefusedBeforeTheWork) {
  const struct {
    const char* scene;
    const char* warning;
  } kCases[] = {
      {"noise { name field }\n"
       "implicit { name blob samples 0 field field min -1 -1 -1 max 1 1 1 shader surf }",
       "blob: implicit \"samples\" 0 is below 1 -- the surface will not be hit"},
      {"polymesh { name quad nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT -1 -1 2 1 -1 2 1 1 2 "
       "-1 1 2 subdiv_type catclark subdiv_iterations 120 shader surf }",
       "[subdiv] quad: 120 iterations of 1 faces would make 1.767e+72 faces, more than memory holds; the "
       "mesh is "
       "skipped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scene);
    ASSERT_EQ(RenderScene(c.scene), KI_SUCCESS);
    EXPECT_TRUE(Logged(c.warning)) << AllMessages();
    Restart();
  }
}

// A footprint beyond the image's own size gathers samples from beyond the image alone, at a
// cost that grows with the square of the width; it is cut to the image's, for image and deep
// outputs alike.
TEST_F(HostileScene, AFilterWiderThanTheImageHasItsFootprintCutWithAWarning) {
  const struct {
    const char* width;
    const char* asked;  // as the warning prints it
  } kWidths[] = {{"30000", "30000"}, {"2147483647", "2.14748e+09"}, {"1e30", "1e+30"}};
  const char* const kOutputs[] = {
      "options { outputs 1 1 STRING \"RGBA RGBA wide capture\" }",
      "driver_deepexr { name deep filename \"hostile_deep.exr\" }\n"
      "options { outputs 1 1 STRING \"RGBA RGBA wide deep\" }",
  };
  for (const auto& w : kWidths)
    for (const char* outputs : kOutputs) {
      SCOPED_TRACE(std::string(w.width) + ", " + outputs);
      ASSERT_EQ(RenderScene(std::string("gaussian_filter { name wide width ") + w.width + " }\n" + outputs),
                KI_SUCCESS)
          << AllMessages();
      // The image is 16 pixels wide: no pixel's footprint need reach further than 16 pixels.
      EXPECT_TRUE(Logged(std::string("[aov] filter \"wide\": width ") + w.asked +
                         " reaches beyond the image, its footprint is cut to that of width 33"))
          << AllMessages();
      Restart();
    }
}

TEST_F(HostileScene, AStopEndsLoopsWhoseLengthTheSceneGives) {
  const struct {
    const char* scene;
    void (*stop)();
  } kCases[] = {
      // Two thousand million steps a ray, capped at sixteen million.
      {"noise { name field }\n"
       "implicit { name blob samples 2147483647 field field min -1 -1 -1 max 1 1 1 shader surf }",
       Abort},
      {"noise { name field }\n"
       "implicit { name blob samples 2147483647 field field min -1 -1 -1 max 1 1 1 shader surf }",
       Terminate},
      // A deep merge over a footprint of 601 x 601 pixels, each pixel's samples sorted.
      {"gaussian_filter { name wide width 600 }\n"
       "driver_deepexr { name deep filename \"hostile_deep.exr\" }\n"
       "options { xres 320 yres 240 outputs 1 1 STRING \"RGBA RGBA wide deep\" }",
       Terminate},
      // A deep merge whose footprint holds tens of thousands of overlapping fog records: each
      // pixel's slicing of them takes seconds.
      {"gaussian_filter { name wide width 129 }\n"
       "fog { name haze }\n"
       "driver_deepexr { name deep filename \"hostile_deep.exr\" }\n"
       "options { xres 64 yres 64 AA_samples 2 bucket_size 64 atmosphere haze "
       "outputs 1 1 STRING \"RGBA RGBA wide deep\" }",
       Abort},
      // One bucket whose every pixel gathers the samples of the whole image: its filtering
      // takes minutes, by a filter plug-in's own walk and by the weighted walk.
      {"variance_filter { name spread width 30000 }\n"
       "options { xres 160 yres 120 AA_samples 2 bucket_size 256 outputs 1 1 STRING \"RGBA RGBA spread "
       "capture\" }",
       Terminate},
      {"gaussian_filter { name wide width 30000 }\n"
       "options { xres 160 yres 120 AA_samples 2 bucket_size 256 outputs 1 1 STRING \"RGBA RGBA wide "
       "capture\" }",
       Abort},
      // A stopped TIFF a hundred million rows high: its close handed the whole image to the
      // writer before the file was thrown away.
      {"sinc_filter { name thin width 0.5 }\n"
       "driver_tiff { name tall filename \"hostile_tall.tif\" }\n"
       "options { xres 1 yres 24 AA_samples 2 region_max_y 100000000 "
       "outputs 1 1 STRING \"opacity POINT thin tall\" }",
       Terminate},
      // Patterns of four million points, each built and grouped whole by every thread that
      // takes a bucket, and a million rays at each hit.
      {"options { AA_samples 2 GI_diffuse_depth 1 GI_diffuse_samples 1000 }", Terminate},
      // A million subsurface probes at each hit; probes trace below the tracer's stop check.
      {"standard { name skin Ksss 1 }\n"
       "polymesh { name slab nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT -2 -2 0 2 -2 0 2 2 0 "
       "-2 2 0 shader skin }\n"
       "options { sss_bssrdf_samples 1000 }",
       Abort},
      // A spiral out to a thousand million pixels on either side of a region one row high.
      {"options { region_min_x -1073741823 region_max_x 1073741823 region_min_y 0 region_max_y 0 "
       "bucket_size 1024 }",
       Abort},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scene);
    EXPECT_EQ(RenderAndStop(c.scene, c.stop), KI_RENDER_ABORTED) << AllMessages();
    Restart();
  }
}

// The resident memory of the process.
uint64_t ResidentBytes() {
  unsigned long long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// A scanline image of 3.2 GB, of which a render that is stopped after a second writes a few
// rows: its buffer was cleared whole when the file opened, which the stop waited for.
TEST_F(HostileScene, AScanlineImageTakesMemoryAsItsRowsAreWritten) {
  ASSERT_TRUE(Load(std::string(kBase) + "driver_tiff { name tall filename \"hostile_tall.tif\" }\n"
                                        "options { xres 8 yres 1 region_min_y 0 region_max_y 99999999 "
                                        "outputs 1 1 STRING \"RGBA RGBA box tall\" }"));
  const uint64_t before = ResidentBytes();
  std::atomic<uint64_t> at_stop{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    at_stop.store(ResidentBytes());
    KiRenderAbort();
  });
  int result = -1;
  FinishesWithin(std::chrono::seconds(60), "the stopped render", [&] { result = Render(); });
  stopper.join();
  EXPECT_EQ(result, KI_RENDER_ABORTED) << AllMessages();
  EXPECT_LT(at_stop.load(), before + (uint64_t(512) << 20))
      << "resident " << (before >> 20) << " MiB before the render, " << (at_stop.load() >> 20)
      << " MiB at the stop";
}

// The PNG library prints on the standard error stream when it is closed before it has written
// image data; a stopped render gives it rows until it has, and keeps no file.
TEST_F(HostileScene, AStoppedPngLeavesTheStandardErrorStreamAlone) {
  StderrCapture stderr_text;
  EXPECT_EQ(RenderAndStop(
                "noise { name field }\n"
                "implicit { name blob samples 2147483647 field field min -1 -1 -1 max 1 1 1 shader surf }\n"
                "driver_png { name still filename \"hostile_stopped.png\" }\n"
                "options { xres 640 yres 480 outputs 1 1 STRING \"RGBA RGBA box still\" }",
                Abort),
            KI_RENDER_ABORTED)
      << AllMessages();
  EXPECT_EQ(stderr_text.text().find("libpng"), std::string::npos) << stderr_text.text();
  EXPECT_TRUE(Logged("\"hostile_stopped.png\" not written")) << AllMessages();
  EXPECT_NE(access("hostile_stopped.png", F_OK), 0);
}

}  // namespace
}  // namespace kivrel::testing
