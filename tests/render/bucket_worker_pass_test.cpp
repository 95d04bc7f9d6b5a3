// One worker through a camera pass: which buckets the drivers get, what the filters make of
// the samples, and the progress lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/bucket_worker_fixture.h"

namespace kivrel::testing::worker_pass {
namespace {

std::vector<std::pair<int, int>> Corners(const std::vector<DriverCall>& calls) {
  std::vector<std::pair<int, int>> out;
  for (const DriverCall& c : calls) out.push_back({c.x, c.y});
  return out;
}
using Corner = std::pair<int, int>;

TEST_F(BucketWorkerTest, ABucketTheFileDriverRefusesIsSkippedForEveryDriver) {
  Prepare(1);
  SetUpPass(32, 16, 16, 1,
            {{"file", "box", "AA_offset", KI_TYPE_POINT2}, {"display", "box", "AA_offset", KI_TYPE_POINT2}});
  DriverLog& log = TheDriverLog();
  log.wants = [](const std::string& driver, int x, int) { return driver != "file" || x != 0; };
  Run(1);

  const std::vector<Corner> both = {{0, 0}, {16, 0}}, second = {{16, 0}};
  EXPECT_EQ(Corners(log.of("file", "needs")), both);
  EXPECT_EQ(Corners(log.of("display", "needs")), second) << "the display is not asked for a refused bucket";
  for (const char* driver : {"file", "display"})
    for (const char* call : {"prepare", "process", "write"})
      EXPECT_EQ(Corners(log.of(driver, call)), second) << driver << " " << call;
  const RenderContext* c = TheRenderContext();
  EXPECT_EQ(c->pixels_done, 512u);
  EXPECT_EQ(c->pixels_skipped, 256u);
  EXPECT_EQ(log.coverage["display"][0], 0) << "nothing of the skipped bucket is delivered";
  EXPECT_EQ(log.coverage["display"][16], 1);
}

TEST_F(BucketWorkerTest, FileDriversAreAskedBeforeTheOthersAndPrepareOnlyWhatTheyWant) {
  Prepare(1);
  SetUpPass(16, 16, 16, 1,
            {{"display", "box", "AA_offset", KI_TYPE_POINT2}, {"file", "box", "AA_offset", KI_TYPE_POINT2}});
  DriverLog& log = TheDriverLog();
  log.wants = [](const std::string& driver, int, int) { return driver == "file"; };
  Run(1);
  ASSERT_GE(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0].driver + " " + log.calls[0].call, "file needs");
  EXPECT_EQ(log.calls[1].driver + " " + log.calls[1].call, "file prepare");
  EXPECT_EQ(log.calls[2].driver + " " + log.calls[2].call, "display needs");
  EXPECT_TRUE(log.of("display", "prepare").empty());
  EXPECT_TRUE(log.of("display", "write").empty()) << "a driver that said no gets nothing";
  EXPECT_EQ(log.of("file", "write").size(), 1u);
}

// Every pixel uses the same E^2 positions in its own order, so a box filter of AA_offset is
// the mean of the position table in every pixel; the same AOV as FLOAT in the same group is
// filtered in the same walk and gives the mean x.
TEST_F(BucketWorkerTest, FiltersWeighTheSamplesOfEachPixel) {
  for (int aa : {1, 3}) {
    SCOPED_TRACE(aa);
    Prepare(aa);
    SetUpPass(20, 12, 8, 1,
              {{"file", "box", "AA_offset", KI_TYPE_POINT2}, {"file", "box", "AA_offset", KI_TYPE_FLOAT}});
    Run(1);
    const KtPoint2 mean = MeanPosition();
    const std::vector<std::vector<float>>& images = TheDriverLog().images["file"];
    ASSERT_EQ(images.size(), 2u);
    for (int p = 0; p < 20 * 12; ++p) {
      ASSERT_NEAR(images[0][size_t(2 * p)], mean.x, 1e-6f) << p;
      ASSERT_NEAR(images[0][size_t(2 * p + 1)], mean.y, 1e-6f) << p;
      ASSERT_NEAR(images[1][size_t(p)], mean.x, 1e-6f) << p;
    }
    EXPECT_EQ(TheRenderContext()->pixels_done, 240u);
  }
}

// A filter three pixels wide pads each bucket by one pixel, and the border pixels of the
// image still see the samples of the margin beyond it: the mean stays the table's mean.
TEST_F(BucketWorkerTest, MarginsAreRenderedForEveryBucketThatNeedsThem) {
  Prepare(2);
  SetUpPass(10, 10, 4, 1, {{"file", "wide_box", "AA_offset", KI_TYPE_POINT2}});
  Run(1);
  const KtPoint2 mean = MeanPosition();
  const std::vector<float>& image = TheDriverLog().images["file"].at(0);
  for (int p : {0, 3, 4, 55, 99}) {
    // The wide box takes the samples of three by three pixels, offset by one pixel each way:
    // the mean offset cancels, and the positions average to the table's mean.
    EXPECT_NEAR(image[size_t(2 * p)], mean.x, 1e-5f) << p;
    EXPECT_NEAR(image[size_t(2 * p + 1)], mean.y, 1e-5f) << p;
  }
  // Buckets 4, 4 and 2 pixels wide and high, each padded by a pixel on every side.
  EXPECT_EQ(TheRenderContext()->records[0].stats->pixels, (6u + 6u + 4u) * (6u + 6u + 4u));
}

TEST_F(BucketWorkerTest, AProgressivePassCopiesTheSampleOfEachCell) {
  Prepare(-2);
  SetUpPass(13, 9, 5, 1, {{"file", "box", "AA_offset", KI_TYPE_POINT2}});
  Run(1);
  const std::vector<float>& image = TheDriverLog().images["file"].at(0);
  for (float v : image) EXPECT_EQ(v, 0.5f);
  EXPECT_EQ(TheDriverLog().coverage["file"], std::vector<int>(13 * 9, 1));
}

// 50 x 4 pixels in buckets of 6: the first bucket alone is 12 percent.
TEST_F(BucketWorkerTest, ProgressIsLoggedOncePerStepOfFivePercent) {
  Prepare(1);
  SetUpPass(50, 4, 6, 1, {{"file", "box", "AA_offset", KI_TYPE_POINT2}});
  Forget();
  Run(1);
  std::vector<std::string> lines;
  for (const LoggedLine& l : CapturedLines())
    if (l.text.find("% done") != std::string::npos) lines.push_back(l.text);
  const std::vector<std::string> expected = {
      " 10% done - 0 rays/pixel", " 20% done - 0 rays/pixel", " 35% done - 0 rays/pixel",
      " 45% done - 0 rays/pixel", " 60% done - 0 rays/pixel", " 70% done - 0 rays/pixel",
      " 80% done - 0 rays/pixel", " 95% done - 0 rays/pixel", "100% done - 0 rays/pixel"};
  EXPECT_EQ(lines, expected);

  // Skipped buckets show their share.
  SetUpPass(40, 10, 10, 1, {{"file", "box", "AA_offset", KI_TYPE_POINT2}});
  TheDriverLog().wants = [](const std::string&, int x, int) { return x != 0; };
  Forget();
  Run(1);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, " 25% done (100% skipped) - 0 rays/pixel"), 1);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "100% done ( 25% skipped) - 0 rays/pixel"), 1);
}

TEST_F(BucketWorkerTest, BucketsOutsideTheRegionAreDroppedWithoutAWord) {
  Prepare(1);
  // The region is 20 x 10 pixels at (5, 3); buckets of 8 over it, and the queue lists one
  // corner far outside.
  SetUpPass(40, 20, 8, 1, {{"display", "box", "AA_offset", KI_TYPE_POINT2}}, {5, 3, 24, 12});
  queue_->corners.push_back({100, 100});
  Run(1);
  const RenderContext* c = TheRenderContext();
  EXPECT_EQ(c->pixels_done, 200u);
  int delivered = 0;
  for (int v : TheDriverLog().coverage["display"]) delivered += v;
  EXPECT_EQ(delivered, 200);
  for (const DriverCall& call : TheDriverLog().of("display", "needs")) {
    EXPECT_GE(call.x, 5);
    EXPECT_LE(call.x + call.width, 25);
    EXPECT_LE(call.y + call.height, 13);
  }
}

// A filtered buffer that could not be allocated keeps its driver from the bucket: the driver
// would read a null buffer as a bucket announced.
TEST_F(BucketWorkerTest, ADriverWithoutItsPixelsIsNotHandedTheBucket) {
  Prepare(1);
  SetUpPass(8, 8, 8, 1,
            {{"file", "box", "AA_offset", KI_TYPE_POINT2}, {"display", "box", "AA_offset", KI_TYPE_POINT2}});
  FilteredOutputSet::Entry& lost = buckets_[0]->outputs.entries[1];
  uint8_t* kept = lost.buffer;
  lost.buffer = nullptr;
  Run(1);
  lost.buffer = kept;
  DriverLog& log = TheDriverLog();
  EXPECT_EQ(log.of("file", "write").size(), 1u);
  EXPECT_TRUE(log.of("display", "process").empty());
  EXPECT_TRUE(log.of("display", "write").empty());
}

}  // namespace
}  // namespace kivrel::testing::worker_pass
