// Several workers through one camera pass: each pixel reaches the drivers once, writes never
// overlap, and the filtered image is the same bit for bit whatever the thread count and the
// bucket size.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "render/bucket_worker_fixture.h"

namespace kivrel::testing::worker_pass {
namespace {

const std::vector<OutputSpec> kOutputs = {{"display", "gauss", "AA_offset", KI_TYPE_POINT2},
                                          {"display", "gauss", "AA_offset", KI_TYPE_FLOAT},
                                          {"file", "wide_box", "AA_offset", KI_TYPE_POINT2}};

TEST_F(BucketWorkerTest, ThreadsAndBucketSizesGiveTheSameImage) {
  Prepare(3);
  std::map<std::string, std::vector<std::vector<float>>> reference;
  const struct { int threads, bucket; } kRuns[] = {{1, 16}, {3, 16}, {8, 37}, {3, 64}, {8, 5}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(::testing::Message() << run.threads << " threads, buckets of " << run.bucket);
    SetUpPass(70, 50, run.bucket, run.threads, kOutputs);
    Run(run.threads);
    DriverLog& log = TheDriverLog();
    EXPECT_EQ(log.overlapping_writes.load(), 0);
    for (const char* driver : {"display", "file"})
      EXPECT_EQ(log.coverage[driver], std::vector<int>(70 * 50, 1)) << driver;
    EXPECT_EQ(TheRenderContext()->pixels_done, 3500u);
    if (reference.empty()) {
      reference = log.images;
      continue;
    }
    for (const auto& [driver, images] : reference) {
      ASSERT_EQ(log.images[driver].size(), images.size()) << driver;
      for (size_t k = 0; k < images.size(); ++k)
        EXPECT_TRUE(log.images[driver][k] == images[k]) << driver << " output " << k;
    }
  }
}

// Workers that find the queue empty join the buckets still open; every bucket is still
// prepared, processed and written once, by its owner.
TEST_F(BucketWorkerTest, IdleWorkersJoinOpenBuckets) {
  Prepare(4);
  SetUpPass(40, 40, 40, 8, {{"display", "box", "AA_offset", KI_TYPE_POINT2}});
  Run(8);
  DriverLog& log = TheDriverLog();
  EXPECT_EQ(log.of("display", "needs").size(), 1u);
  EXPECT_EQ(log.of("display", "write").size(), 1u);
  EXPECT_EQ(log.coverage["display"], std::vector<int>(40 * 40, 1));
  const KtPoint2 mean = MeanPosition();
  for (size_t p = 0; p < 40 * 40; ++p) ASSERT_NEAR(log.images["display"][0][2 * p], mean.x, 1e-6f) << p;
  uint32_t rendered = 0;
  for (int t = 0; t < 8; ++t) rendered += TheRenderContext()->records[t].stats->pixels;
  EXPECT_EQ(rendered, 1600u) << "each pixel is rendered by exactly one worker";
}

// While the only bucket waits on a slow driver, the other workers neither push the claim counter
// past the corner list nor stay once the render is stopped.
TEST_F(BucketWorkerTest, WaitingWorkersLeaveTheClaimCounterAlone) {
  Prepare(1);
  SetUpPass(16, 16, 16, 6, {{"display", "box", "AA_offset", KI_TYPE_POINT2}});
  TheDriverLog().wants = [](const std::string&, int, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  };
  Run(6);
  EXPECT_EQ(queue_->next.load(), 1);
  EXPECT_EQ(TheDriverLog().of("display", "write").size(), 1u);

  RenderState* run = TheRenderContext()->run;
  SetUpPass(16, 16, 16, 6, {{"display", "box", "AA_offset", KI_TYPE_POINT2}});
  TheDriverLog().wants = [run](const std::string&, int, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run->abort_flag.store(1);
    return true;
  };
  Run(6);
  run->abort_flag.store(0);
  EXPECT_EQ(queue_->next.load(), 1);
  EXPECT_TRUE(TheDriverLog().of("display", "write").empty()) << "an aborted bucket reaches no driver";
  EXPECT_EQ(TheRenderContext()->pixels_done, 256u) << "but it counts as rendered";
}

}  // namespace
}  // namespace kivrel::testing::worker_pass
