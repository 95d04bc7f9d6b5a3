// Threads that are not workers account memory in the shared block at once: the striped
// reader lock keeps the category map whole and every addition counted.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/stats.h"
#include "core/sysinfo.h"

namespace kivrel {
namespace {

TEST(MemoryThreadsTest, ConcurrentCategoriesOfTheSharedBlockAddUp) {
  ResetAllThreadStats();
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string own = "ki threads own " + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        KiAddMemUsage(3, "ki threads common");
        KiAddMemUsage(-1, own.c_str());
        // New keys keep writers coming while readers add to the old ones.
        if (i % 100 == 0)
          KiAddMemUsage(1, ("ki threads new " + std::to_string(t) + "/" + std::to_string(i)).c_str());
      }
    });
  for (auto& th : threads) th.join();

  const MemCategories& cats = TheRuntime().thread_stats[kSharedStatsBlock]->mem_categories;
  EXPECT_EQ(cats.get(KtString("ki threads common")), int64_t(3) * kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(cats.get(KtString(("ki threads own " + std::to_string(t)).c_str())), -kRounds);
  EXPECT_EQ(cats.map.size(), size_t(1 + kThreads + kThreads * kRounds / 100));
  ResetAllThreadStats();
}

TEST(MemoryThreadsTest, UsedMemoryFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<uint64_t> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) seen[t] = GetUsedMemory();
      NoteSharedPeakMemory(seen[t]);
    });
  for (auto& th : threads) th.join();
  for (uint64_t s : seen) EXPECT_GT(s, 0u);
  EXPECT_GT(TheRuntime().thread_stats[kSharedStatsBlock]->peak_memory, 0u);
}

}  // namespace
}  // namespace kivrel
