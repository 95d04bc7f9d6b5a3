// What the pixel loop hands the camera: screen positions, lens samples and the sample times
// of the shutter, the rolling shutter and a progressive pass.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "render/bucket_worker_fixture.h"
#include "trace/camera_record.h"

namespace kivrel::testing::worker_pass {
namespace {

std::mutex g_inputs_mutex;
std::vector<KtCameraInput> g_inputs;

// A camera that notes what it is asked and sends no ray (its derivatives are its own, so it
// is asked once per sample).
void RecordingRay(const KtNode*, const KtCameraInput* input, KtCameraOutput* output, uint32_t) {
  std::lock_guard<std::mutex> lock(g_inputs_mutex);
  g_inputs.push_back(*input);
  output->dOdx = {1, 0, 0};
  output->weight = 0;
}

class PixelLoopCameraTest : public BucketWorkerTest {
 protected:
  void SetUp() override {
    BucketWorkerTest::SetUp();
    static const KtCameraMethods camera = {nullptr, RecordingRay, nullptr};
    static const KtCommonMethods common = {NoParams, nullptr, nullptr, nullptr};
    static const KtNodeMethods methods = {&common, &camera};
    ASSERT_TRUE(
        InstallNodeEntry(KI_NODE_CAMERA, KI_TYPE_NONE, "recording_camera", nullptr, &methods, KI_VERSION));
    camera_ = KiNode("recording_camera");
    g_inputs.clear();
  }

  // A 16 x 8 image in one bucket, the record of the camera as the camera layer keeps it.
  void RenderWith(int aa_samples, bool dof) {
    Prepare(aa_samples);
    SetUpPass(16, 8, 16, 1, {{"file", "box", "AA_offset", KI_TYPE_POINT2}});
    record_.node = camera_;
    record_.matrices = &identity_;
    record_.key_count = 1;
    record_.dof = dof;
    record_.shutter_start = KiNodeGetFlt(camera_, "shutter_start");
    record_.shutter_end = KiNodeGetFlt(camera_, "shutter_end");
    record_.instant_shutter = !(record_.shutter_start < record_.shutter_end);
    RenderContext* c = TheRenderContext();
    c->camera_record = &record_;
    c->pixel_to_screen_x = 2.0f / 16;
    c->pixel_to_screen_y = 2.0f / 8;
    c->screen_center_x = c->screen_center_y = 0;
    c->screen_half_width = c->screen_half_height = 1;
    c->frame_aspect = 0.5f;
    g_inputs.clear();
    Run(1);
    c->camera_record = nullptr;
  }

  KtNode* camera_ = nullptr;
  CameraRecord record_;
  KtMatrix identity_ = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

TEST_F(PixelLoopCameraTest, EverySampleOfTheImageAsksTheCameraOnce) {
  RenderWith(3, false);
  ASSERT_EQ(g_inputs.size(), 16u * 8u * 9u);
  for (const KtCameraInput& in : g_inputs) {
    EXPECT_EQ(in.lensx, 0.5f) << "no depth of field: the lens centre";
    EXPECT_EQ(in.lensy, 0.5f);
    EXPECT_EQ(in.relative_time, 0.0f);
    EXPECT_GE(in.sx, -1.0f);
    EXPECT_LE(in.sx, 1.0f);
    EXPECT_GE(in.sy, -0.5f) << "y spans the window times the frame aspect";
    EXPECT_LE(in.sy, 0.5f);
  }
  // The first pixel's samples lie inside its square of the screen.
  for (int k = 0; k < 9; ++k) {
    EXPECT_LE(g_inputs[size_t(k)].sx, -1.0f + 2.0f / 16);
    EXPECT_GE(g_inputs[size_t(k)].sy, 0.5f - 0.5f * 2.0f / 8);
  }
}

TEST_F(PixelLoopCameraTest, LensSamplesStayInTheUnitSquare) {
  for (int aa : {1, 2}) {
    RenderWith(aa, true);
    double sum = 0;
    for (const KtCameraInput& in : g_inputs) {
      ASSERT_GE(in.lensx, 0.0f);
      ASSERT_LT(in.lensx, 1.0f);
      ASSERT_GE(in.lensy, 0.0f);
      ASSERT_LT(in.lensy, 1.0f);
      sum += in.lensx;
    }
    EXPECT_NEAR(sum / double(g_inputs.size()), 0.5, 0.05) << aa;
  }
}

TEST_F(PixelLoopCameraTest, ShutterTimes) {
  // An instant shutter renders every sample at its start.
  KiNodeSetFlt(camera_, "shutter_start", 0.25f);
  KiNodeSetFlt(camera_, "shutter_end", 0.25f);
  RenderWith(2, false);
  for (const KtCameraInput& in : g_inputs) ASSERT_FLOAT_EQ(in.relative_time, 0.25f);

  // An open shutter spreads the samples over it, unless motion blur is ignored.
  KiNodeSetFlt(camera_, "shutter_end", 0.75f);
  RenderWith(2, false);
  float lo = 1, hi = 0;
  for (const KtCameraInput& in : g_inputs) {
    lo = std::min(lo, in.relative_time);
    hi = std::max(hi, in.relative_time);
  }
  EXPECT_GE(lo, 0.25f);
  EXPECT_LT(lo, 0.3f);
  EXPECT_LE(hi, 0.75f);
  EXPECT_GT(hi, 0.7f);

  KiNodeSetBool(KiUniverseGetOptions(), "ignore_motion_blur", true);
  KiNodeSetFlt(KiUniverseGetOptions(), "reference_time", 0.4f);
  RenderWith(2, false);
  for (const KtCameraInput& in : g_inputs) ASSERT_FLOAT_EQ(in.relative_time, 0.4f);
  KiNodeSetBool(KiUniverseGetOptions(), "ignore_motion_blur", false);

  // A rolling shutter from the top with no exposure of its own: the time is the height of the
  // sample in the image, (py + y) / yres.
  KiNodeSetFlt(camera_, "shutter_start", 0.0f);
  KiNodeSetFlt(camera_, "shutter_end", 1.0f);
  KiNodeSetStr(camera_, "rolling_shutter", "top");
  KiNodeSetFlt(camera_, "rolling_shutter_duration", 0.0f);
  RenderWith(2, false);
  ASSERT_FALSE(g_inputs.empty());
  for (const KtCameraInput& in : g_inputs) {
    const float fraction = (1.0f - in.sy / 0.5f) * 0.5f;
    ASSERT_NEAR(in.relative_time, std::min(fraction, 0.999999f), 2e-6f) << in.sy;
  }
}

// A progressive pass renders one sample per block of 4 x 4 pixels, in the block's middle.
TEST_F(PixelLoopCameraTest, ProgressiveSamplesSitInTheMiddleOfTheirBlock) {
  RenderWith(-2, false);
  ASSERT_FALSE(g_inputs.empty());
  for (const KtCameraInput& in : g_inputs) {
    const float px = (in.sx + 1.0f) * 8.0f, py = (1.0f - in.sy / 0.5f) * 4.0f;
    EXPECT_NEAR(std::fmod(px + 16.0f, 4.0f), 2.0f, 1e-4f) << in.sx;
    EXPECT_NEAR(std::fmod(py + 16.0f, 4.0f), 2.0f, 1e-4f) << in.sy;
  }
}

}  // namespace
}  // namespace kivrel::testing::worker_pass
