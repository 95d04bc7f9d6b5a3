// Threads that are not workers account memory in the shared block at once: the striped
// reader lock keeps the category map whole and every addition counted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/stats.h"
#include "core/sysinfo.h"

namespace kivrel {
namespace {

std::string OwnKey(int thread) { return "ki threads own " + std::to_string(thread); }
std::string NewKey(int thread, int round) {
  return "ki threads new " + std::to_string(thread) + "/" + std::to_string(round);
}

TEST(MemoryThreadsTest, ConcurrentCategoriesOfTheSharedBlockAddUp) {
  ResetAllThreadStats();
  constexpr int kThreads = 8, kRounds = 2000, kNewKeyEvery = 100;
  // The names are interned beforehand: the image library's string table is not built for
  // the thread sanitizer, which cannot see its lock. The map entries are still new.
  KtString common("ki threads common");
  for (int t = 0; t < kThreads; ++t) {
    KtString own(OwnKey(t).c_str());
    for (int i = 0; i < kRounds; i += kNewKeyEvery) KtString key(NewKey(t, i).c_str());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string own = OwnKey(t);
      for (int i = 0; i < kRounds; ++i) {
        KiAddMemUsage(3, "ki threads common");
        KiAddMemUsage(-1, own.c_str());
        // New keys keep writers coming while readers add to the old ones.
        if (i % kNewKeyEvery == 0) KiAddMemUsage(1, NewKey(t, i).c_str());
      }
    });
  for (auto& th : threads) th.join();

  const MemCategories& cats = TheRuntime().thread_stats[kSharedStatsBlock]->mem_categories;
  EXPECT_EQ(cats.get(common), int64_t(3) * kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cats.get(KtString(OwnKey(t).c_str())), -kRounds);
  EXPECT_EQ(cats.get(KtString(NewKey(5, 1900).c_str())), 1);
  EXPECT_EQ(cats.map.size(), size_t(1 + kThreads + kThreads * kRounds / kNewKeyEvery));
  ResetAllThreadStats();
}

// The report may sum the blocks while a host thread accounts under a new name in the shared
// block; the sum reads that block's map under the reader lock, so the map never changes under it.
TEST(MemoryThreadsTest, SummingTheBlocksWhileAHostThreadAddsCategories) {
  ResetAllThreadStats();
  constexpr int kKeys = 3000;
  std::vector<std::string> names;
  for (int i = 0; i < kKeys; ++i) names.push_back("ki threads summed " + std::to_string(i));
  for (const std::string& n : names) KtString key(n.c_str());  // interned beforehand, as above
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (const std::string& n : names) KiAddMemUsage(2, n.c_str());
    done.store(true);
  });
  int sums = 0;
  while (!done.load() || sums == 0) {
    ThreadStats* total = SumAllThreadStats();
    ASSERT_NE(total, nullptr);
    EXPECT_LE(total->mem_categories.map.size(), size_t(kKeys));
    ThreadStats::destroy(total);
    ++sums;
  }
  host.join();
  ThreadStats* total = SumAllThreadStats();
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->mem_categories.map.size(), size_t(kKeys));
  EXPECT_EQ(total->mem_categories.get(KtString(names.back().c_str())), 2);
  ThreadStats::destroy(total);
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
