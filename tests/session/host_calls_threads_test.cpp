// A host thread that makes every call the headers allow during a render, over and over, from
// before the render starts until after it ends, while the render makes a pass per camera and
// draws a sphere and cached hair. Run under the thread sanitizer, any race of those
// calls with the render is a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/spin_lock.h"
#include "ki.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

// Builds a scene with two cameras, a display for each, and hair shaded by a node whose diffuse
// cache is on, then renders it on the test thread while a second thread repeats AllowedCalls.
// SetUp stores the options node and both cameras before that thread exists, so both threads only
// read these fields. Finished buckets go to DropBucket, which frees them, so the test judges
// return values and not pixels.
void DropBucket(int, int, int, int, void* buffer, void*) { KiFree(buffer); }

KtNode* Camera(const char* name, float x) {
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetStr(camera, "name", name);
  KiNodeSetPnt(camera, "position", x, 0, 6);
  return camera;
}

void Display(const char* name) {
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", name);
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&DropBucket));
}

// Strand s, vertex k starts at float (s * 4 + k) * 3, so vertex 1 of strand 2 starts at 27.
// Strands spread along x from -1.5 in steps of 3/64, which puts strand 32 at x = 0.
void Hair() {
  KtNode* fur = KiNode("hair");
  KiNodeSetStr(fur, "name", "fur");
  KiNodeSetBool(fur, "diffuse_cache", true);
  constexpr uint32_t kStrands = 64;
  float points[kStrands * 4 * 3];
  uint32_t counts[kStrands];
  for (uint32_t s = 0; s < kStrands; ++s) {
    counts[s] = 4;
    for (uint32_t k = 0; k < 4; ++k) {
      float* p = &points[(s * 4 + k) * 3];
      p[0] = -1.5f + 3.0f * float(s) / float(kStrands), p[1] = -1.0f + 0.3f * float(k), p[2] = 1.2f;
    }
  }
  KtNode* curves = KiNode("curves");
  KiNodeSetArray(curves, "num_points", KiArrayConvert(kStrands, 1, KI_TYPE_UINT, counts));
  KiNodeSetArray(curves, "points", KiArrayConvert(kStrands * 4, 1, KI_TYPE_POINT, points));
  KiNodeSetArray(curves, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 0.02));
  KiNodeSetArray(curves, "shader", KiArray(1, 1, KI_TYPE_NODE, fur));
}

class HostCallsThreadsTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    KiMsgSetConsoleFlags(0);
    options = KiUniverseGetOptions();
    cameras[0] = Camera("left", -0.5f);
    cameras[1] = Camera("right", 0.5f);
    KiNode("sphere");
    Hair();
    KiNodeSetPnt(KiNode("point_light"), "position", 0, 3, 4);
    KiNodeSetStr(KiNode("gaussian_filter"), "name", "filter");
    Display("left_display");
    Display("right_display");
    KiNodeSetPtr(options, "camera", cameras[0]);
    KiNodeSetInt(options, "xres", kWidth);
    KiNodeSetInt(options, "yres", 24);
    KiNodeSetInt(options, "threads", 4);
    KiNodeSetInt(options, "GI_diffuse_depth", 1);
    // The first word of each line names a camera, which is what makes one render take two passes.
    KiNodeSetArray(options, "outputs",
                   KiArray(2, 1, KI_TYPE_STRING, "left RGBA RGBA filter left_display",
                           "right RGBA RGBA filter right_display"));
  }

  // One round of every call allowed during a render; false when one of them answers wrongly.
  bool AllowedCalls() const {
    // The results are joined with &=, which does not short-circuit, so the later calls are still
    // made after a wrong answer.
    bool right = KiUniverseIsActive() && KiUniverseGetOptions() == options;
    const bool rendering = KiRendering();
    const KtNode* camera = KiUniverseGetCamera();
    // Either camera is right here, because the options' camera changes from pass to pass.
    right &= camera == cameras[0] || camera == cameras[1];
    KiUniverseCacheFlush(KI_CACHE_ALL);
    right &= std::string(KiNodeGetName(options)) == "options";
    right &= KiNodeLookUpByName("right") == cameras[1];
    right &= KiNodeGetInt(options, "xres") == kWidth;
    right &= KiNodeGetFlt(options, "AA_sample_clamp") > 0;
    right &= KiNodeGetBool(options, "abort_on_error");
    right &= KiNodeGetStr(options, "bucket_scanning") != nullptr;
    KiMsgInfo("host call while %s", rendering ? "rendering" : "idle");
    KiMsgDebug("host call");
    return right;
  }

  static constexpr int kWidth = 32;
  KtNode* options = nullptr;
  KtNode* cameras[2] = {};
};

TEST_F(HostCallsThreadsTest, CallsAllowedDuringARenderAreRaceFree) {
  std::atomic<bool> done{false}, wrong{false};
  std::atomic<int> during{0};
  std::thread host([&] {
    while (!done.load()) {
      const bool rendering = KiRendering();
      if (!AllowedCalls()) wrong = true;
      // A round counts only if a render was seen both before and after it.
      if (rendering && KiRendering()) during.fetch_add(1);
    }
  });
  // EXPECT, not ASSERT: returning early would destroy a thread that is still joinable, which
  // terminates the process.
  for (int render = 0; render < 3; ++render) EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  // This must come before the join, since the host loop ends only when it reads true.
  done = true;
  host.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_GT(during.load(), 0) << "the host's calls never met a render";
  EXPECT_EQ(KiUniverseGetCamera(), cameras[0]) << "the passes give the options their camera back";
}

}  // namespace
}  // namespace kivrel::testing
