// Workers count in their own blocks and every other thread in the shared one; the report's
// merge adds them up.
#include <gtest/gtest.h>

#include <atomic>

#include "core/stats.h"
#include "core/strings.h"
#include "core/work_scheduler.h"

namespace kivrel {
namespace {

constexpr int kTasks = 16;
std::atomic<int> tasks_in_shared_block{0};

void AccountFromAWorker(void*, uint32_t, uint32_t) {
  KiAddMemUsage(5, "ki workers category");
  if (GetThreadStats()->shared) tasks_in_shared_block.fetch_add(1);
}

TEST(StatsWorkersThreadsTest, WorkerAndHostBlocksAreSummedByTheMerge) {
  ResetAllThreadStats();
  // Interned before the workers start: the thread sanitizer cannot see the image library's lock.
  const KtString category("ki workers category");
  WorkScheduler& scheduler = TheScheduler();
  scheduler.start();
  scheduler.setThreadCount(4, PinMode::kOff);
  for (int i = 0; i < kTasks; ++i) scheduler.submit(AccountFromAWorker, nullptr);
  scheduler.waitAll();
  KiAddMemUsage(1, "ki workers category");

  int64_t in_workers = 0;
  for (int i = 0; i < kMaxWorkers; ++i)
    if (const ThreadStats* block = TheRuntime().thread_stats[i])
      in_workers += block->mem_categories.get(category);
  EXPECT_EQ(in_workers, 5 * kTasks);
  EXPECT_EQ(tasks_in_shared_block.load(), 0);
  EXPECT_EQ(TheRuntime().thread_stats[kSharedStatsBlock]->mem_categories.get(category), 1);
  ThreadStats* total = SumAllThreadStats();
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->mem_categories.get(category), 5 * kTasks + 1);
  ThreadStats::destroy(total);
  scheduler.stop();
  ResetAllThreadStats();
}

}  // namespace
}  // namespace kivrel
