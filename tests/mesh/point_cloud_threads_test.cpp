// Point clouds asked for by many threads at once: every thread joins the one construction,
// all get the same cloud, and it is the cloud that one thread alone builds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "point_cloud_fixture.h"
#include "trace/shape_record.h"

namespace kivrel::testing {
namespace {

constexpr float kSpacing = 0.03f;

bool SameSamples(const std::vector<KtPointCloudSample>& a, const std::vector<KtPointCloudSample>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(KtPointCloudSample)) == 0;
}

std::vector<KtPointCloudSample> ReadAll(KtPointCloudIterator* it) {
  std::vector<KtPointCloudSample> out;
  while (!KiPointCloudIteratorFinished(it)) out.push_back(KiPointCloudIteratorGetNext(it));
  KiPointCloudIteratorDestroy(it);
  return out;
}

// The clouds that `threads` threads get when they ask at once, from hits spread over the grid.
// The hits are traced first, on this thread: threads that are not render workers share one
// record of scratch pools, so only the cloud requests run side by side.
std::vector<std::vector<KtPointCloudSample>> AskAtOnce(int threads) {
  std::vector<KtShaderGlobals*> hits;
  for (int t = 0; t < threads; ++t) hits.push_back(CloudProbe(0.5f + float(t), 9.5f - float(t)));
  std::vector<std::vector<KtPointCloudSample>> got(threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      got[t] = ReadAll(KiPointCloudIteratorCreate(hits[t], KI_POINTCLOUD_BLUE_NOISE, kSpacing));
    });
  for (std::thread& th : pool) th.join();
  for (KtShaderGlobals* sg : hits) KiShaderGlobalsDestroy(sg);
  return got;
}

class PointCloudThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    grid_ = CloudGrid(100, 10);  // eleven slabs along x
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  }
  void TearDown() override { KiEnd(); }
  KtNode* grid_ = nullptr;
};

TEST_F(PointCloudThreadsTest, EightThreadsBuildTheCloudThatOneThreadBuilds) {
  const auto alone = AskAtOnce(1);
  ASSERT_GT(alone[0].size(), 10000u);
  EXPECT_NEAR(AreaSum(alone[0]), 100.0, 1e-3);
  KiEnd();
  SetUp();
  const auto together = AskAtOnce(8);
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(SameSamples(together[t], alone[0])) << "thread " << t;
}

TEST_F(PointCloudThreadsTest, AConstructionCutShortByAnAbortIsBuiltAgainAfterIt) {
  std::atomic<int32_t>& flag = TheRuntime().render->abort_flag;
  std::vector<KtShaderGlobals*> hits;
  for (int t = 0; t < 4; ++t) hits.push_back(CloudProbe(1 + 2 * float(t), 5));
  std::vector<std::vector<KtPointCloudSample>> during(4);
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&, t] { during[t] = ReadAll(KiPointCloudIteratorCreate(hits[t], 0, kSpacing)); });
  // Abort as soon as the cloud hangs on the mesh, long before its candidates are tried.
  const KtShapeData* shape = ShapeDataOf(grid_);
  while (!std::atomic_ref<void* const>(shape->point_cloud).load()) std::this_thread::yield();
  flag.store(1);
  for (std::thread& th : askers) th.join();
  for (KtShaderGlobals* sg : hits) KiShaderGlobalsDestroy(sg);
  flag.store(0);
  for (const auto& s : during) EXPECT_TRUE(s.empty());
  const auto after = AskAtOnce(2);
  EXPECT_NEAR(AreaSum(after[0]), 100.0, 1e-3);
  EXPECT_TRUE(SameSamples(after[0], after[1]));
}

}  // namespace
}  // namespace kivrel::testing
