// The render run: one pass per camera with its own drivers opened and closed around the
// workers, the append check, a stop before the workers, the lines of a pass and the values
// that a pass hands the pixel loop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "context/render_context.h"
#include "render/output_fixture.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

class RenderRunTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    cam2 = Make("probe_camera", "cam2");
    Make("probe_filter", "f");
  }
  // The opens and closes, in order.
  static std::vector<std::string> OpenClose() {
    std::vector<std::string> out;
    for (const std::string& e : Drivers().events)
      if (e.rfind("open ", 0) == 0 || e.rfind("close ", 0) == 0) out.push_back(e);
    return out;
  }
  KtNode* cam2 = nullptr;
};

TEST_F(RenderRunTest, EachCameraIsAPassWithItsOwnDrivers) {
  Make("probe_display", "d1");
  Make("probe_display", "d2");
  SetOutputs({"cam2 RGBA RGBA f d2", "cam RGBA RGBA f d1"});
  ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  // Cameras in the order the statements first name them.
  EXPECT_EQ(OpenClose(), (std::vector<std::string>{"open d2", "close d2", "open d1", "close d1"}));
  EXPECT_EQ(g_options->camera, camera) << "the options' camera is restored";
  EXPECT_EQ(Infos("starting 2 bucket workers of size 16x16 ..."), 2);
  EXPECT_EQ(Infos("render done"), 1);

  // Every bucket of a pass is offered between the open and the close.
  const std::vector<std::string>& e = Drivers().events;
  const auto open = std::find(e.begin(), e.end(), "open d2") - e.begin();
  const auto close = std::find(e.begin(), e.end(), "close d2") - e.begin();
  EXPECT_EQ(std::count(e.begin() + open, e.begin() + close, "needs d2"), 3 * 2) << "a 40 x 30 image";
  EXPECT_EQ(std::count(e.begin() + open, e.begin() + close, "needs d1"), 0);
}

TEST_F(RenderRunTest, OnePassForStatementsWithoutCamera) {
  Make("probe_display", "d1");
  Make("probe_file", "fd");
  SetOutputs({"RGBA RGBA f d1", "Z FLOAT f fd"});
  ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_EQ(Drivers().count("open d1"), 1);
  EXPECT_EQ(Drivers().count("open fd"), 1);
  EXPECT_EQ(Drivers().count("close d1"), 1);
  EXPECT_EQ(Drivers().count("close fd"), 1);
  const auto done = std::find_if(CapturedLines().begin(), CapturedLines().end(), [](const LoggedLine& l) {
    return l.text.rfind("bucket workers done in ", 0) == 0;
  });
  ASSERT_NE(done, CapturedLines().end());
  EXPECT_NE(done->text.find(" (100% of buckets skipped)"), std::string::npos) << "every bucket was refused";
}

TEST_F(RenderRunTest, AppendRendersNeedEveryFileDriverAppending) {
  KtNode* a = Make("probe_file", "a");
  KtNode* b = Make("probe_file", "b");
  Make("probe_display", "d");
  KiNodeSetBool(a, "append", true);
  SetOutputs({"RGBA RGBA f a", "Z FLOAT f b", "A FLOAT f d"});
  const char* kError = "[driver] append renders require all drivers to be in append mode, but some are not";

  // The check stops the render: nothing was opened, so nothing is closed.
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_RENDER_ABORTED);
  EXPECT_EQ(Errors(kError), 1);
  EXPECT_TRUE(OpenClose().empty());

  KiNodeSetBool(options, "abort_on_error", false);
  Drivers().events.clear();
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_EQ(OpenClose().size(), 6u) << "a logged error alone does not stop it";

  // A driver that writes no file is not asked to append.
  KiNodeSetBool(options, "abort_on_error", true);
  KiNodeSetBool(b, "append", true);
  Forget();
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_EQ(Errors(kError), 0);
}

TEST_F(RenderRunTest, StopBeforeTheWorkersStillOpensAndClosesTheDrivers) {
  Make("probe_display", "d");
  SetOutputs({"RGBA RGBA f d", "RGBA RGBA f missing"});
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_RENDER_ABORTED);
  EXPECT_EQ(OpenClose(), (std::vector<std::string>{"open d", "close d"}));
  EXPECT_EQ(Drivers().count("needs d"), 0) << "no worker started";
  EXPECT_EQ(LinesStartingWith("starting "), 0);
  EXPECT_EQ(Infos("render done"), 1);

  // The next render of the session is not affected.
  SetOutputs({"RGBA RGBA f d"});
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_EQ(Drivers().count("needs d"), 6);
}

TEST_F(RenderRunTest, PassWithoutBucketsPrintsTheShortDoneLine) {
  Make("probe_display", "d");
  SetOutputs({"RGBA RGBA f d"});
  KiNodeSetStr(options, "bucket_scanning", "list");
  ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_EQ(LinesStartingWith("bucket workers done in "), 1);
  for (const LoggedLine& l : CapturedLines())
    EXPECT_EQ(l.text.find("skipped"), std::string::npos) << "0 of 0 pixels is no share: " << l.text;
  EXPECT_EQ(Drivers().count("needs d"), 0);
}

TEST_F(RenderRunTest, PassValuesForThePixelLoop) {
  Make("probe_display", "d");
  SetOutputs({"RGBA RGBA f d"});
  KiNodeSetFlt(options, "aspect_ratio", 2);
  KiNodeSetFlt(options, "texture_max_sharpen", 8);
  const struct {
    int aa;
    float f;  // footprint of one sample in pixel steps
  } kCases[] = {{-2, 4}, {1, 1}, {3, 1 / 3.0f}, {16, 1 / 8.0f}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.aa);
    KiNodeSetInt(options, "AA_samples", c.aa);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
    const RenderContext& r = Context();
    EXPECT_EQ(r.pass_aa_samples, c.aa);
    EXPECT_FLOAT_EQ(r.pixel_to_screen_x, 2 / 40.0f);
    EXPECT_FLOAT_EQ(r.frame_aspect, 30 / 40.0f * 2);
    EXPECT_FLOAT_EQ(r.sample_footprint_x, 2 / 40.0f * c.f);
    EXPECT_FLOAT_EQ(r.sample_footprint_y, 2 / 30.0f * 1.5f * c.f);
    EXPECT_EQ(r.bucket_queue, nullptr) << "the queue lives only while the workers run";
  }
}

// Rays count their walks in the block of the record they name only when the calling thread is
// the record's worker, and only while it works the buckets: a host thread tracing under a
// worker's index, or any thread once the workers are done, asks for its own block, so that no
// two threads ever add to one worker's block.
TEST_F(RenderRunTest, ARecordNamesItsWorkersThreadOnlyWhileItWorks) {
  Make("probe_display", "d");
  SetOutputs({"RGBA RGBA f d"});
  KiNodeSetInt(options, "threads", 4);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  RenderContext& c = Context();
  for (const ThreadShadingRecord& r : c.records) {
    EXPECT_EQ(r.worker_thread, pthread_t{});
    EXPECT_EQ(WorkerOwnStats(r), nullptr);
  }
  ThreadShadingRecord& r = c.records[0];
  ASSERT_NE(r.stats, nullptr);
  r.worker_thread = pthread_self();
  EXPECT_EQ(WorkerOwnStats(r), r.stats);
  const ThreadStats* other = r.stats;
  std::thread([&] { other = WorkerOwnStats(r); }).join();
  EXPECT_EQ(other, nullptr);
  r.worker_thread = {};
}

}  // namespace
}  // namespace kivrel::testing
