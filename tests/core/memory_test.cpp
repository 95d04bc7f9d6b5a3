// The exported allocation calls, aligned blocks, memory categories of the calling thread,
// and the decisions of the allocator check.
#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log_fixture.h"
#include "core/stats.h"
#include "core/strings.h"

namespace kivrel {
namespace {

// Checks the allocation calls with ordinary, zero-size, null and impossible requests, then aligned
// blocks, memory counts by category and the decision whether the expected allocator is in use.
// ClassifyAllocator takes the function that runs nm as an argument, so FakeNm can answer with
// prepared symbol lines and record the command. FakeNm's state is static and outlives a test, so
// the tests set the answers they need before calling.
TEST(MemoryTest, AllocateResizeAndFree) {
  EXPECT_EQ(KiMalloc(0), nullptr);
  auto* block = static_cast<char*>(KiMalloc(16));
  ASSERT_NE(block, nullptr);
  // Fifteen characters and the terminating null fill the block exactly, so it can be compared as a
  // string after it has grown.
  std::memcpy(block, "0123456789abcde", 16);
  // Growing from 16 bytes to 1 MiB may move the block, so the old pointer must be replaced by the
  // result.
  block = static_cast<char*>(KiRealloc(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "0123456789abcde");
  EXPECT_EQ(KiRealloc(block, 0), nullptr);  // frees it
  KiFree(nullptr);
  block = static_cast<char*>(KiRealloc(nullptr, 8));
  ASSERT_NE(block, nullptr);
  KiFree(block);
}

TEST(MemoryTest, FailedAllocationGivesNull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on impossible sizes";
#else
  // 2^62 bytes is more than a 64-bit process can address, so the request fails without using up
  // real memory.
  const uint64_t impossible = uint64_t(1) << 62;
  EXPECT_EQ(KiMalloc_func(impossible, "file.cpp", 12, "function"), nullptr);
  // The failure path has to cope with a caller that gives neither file nor function name.
  EXPECT_EQ(KiMalloc_func(impossible, nullptr, 0, nullptr), nullptr);
  void* block = KiMalloc(64);
  std::memset(block, 7, 64);
  // The result is not assigned to block: a failed resize returns null and leaves the old block
  // allocated, so its pointer is still needed for the check and the free.
  EXPECT_EQ(KiRealloc(block, impossible), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(block)[63], 7) << "the old block stays valid";
  KiFree(block);
#endif
}

TEST(MemoryTest, AlignedBlocks) {
  for (size_t alignment : {size_t(1), size_t(16), size_t(64), size_t(4096)}) {
    void* block = AllocAligned(1000, alignment);
    ASSERT_NE(block, nullptr) << alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
    std::memset(block, 1, 1000);
    FreeAligned(block);
  }
  EXPECT_EQ(AllocAligned(64, 48), nullptr) << "not a power of two";
  EXPECT_EQ(AllocAligned(64, 0), nullptr);
  FreeAligned(nullptr);
  ReleaseAllocatorMemory();
}

TEST(MemoryTest, HostThreadAccountsInTheSharedBlock) {
  // The counts belong to the whole process, so they are cleared first to drop what earlier tests
  // left, and again at the end for the tests that follow.
  ResetAllThreadStats();
  ThreadStats* shared = TheRuntime().thread_stats[kSharedStatsBlock];
  KiAddMemUsage(100, "ki test cache");
  KiAddMemUsage(-250, "ki test cache");
  KiAddMemUsage(7, nullptr);
  KiAddMemUsage(3, "");
  // Counts are signed and may go below zero: 100 - 250 = -150. The 7 under null and the 3 under ""
  // add up to 10 in one category.
  EXPECT_EQ(shared->mem_categories.get(KtString("ki test cache")), -150);
  EXPECT_EQ(shared->mem_categories.get(ks::empty), 10) << "a null category is the empty name";
  // This thread is not a worker, so nothing may land in a worker's block; a block that was never
  // created passes too.
  for (int i = 0; i < kMaxWorkers; ++i) {
    const ThreadStats* block = TheRuntime().thread_stats[i];
    EXPECT_TRUE(!block || block->mem_categories.map.empty());
  }
  ResetAllThreadStats();
}

// An nm that answers from a fixed listing and records what it was asked.
struct FakeNm {
  static inline std::vector<std::string> listing;
  static inline std::vector<std::string> asked;
  static inline bool works = true;
  static bool Run(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
    // Recorded before the failure return, so a test can tell that nm was asked even when it gave
    // no answer.
    asked = argv;
    if (!works) return false;
    *lines = listing;
    return true;
  }
};

TEST(MemoryTest, AllocatorCheckDecisions) {
  const std::vector<std::string> kWithTc = {"0000000000012340 T tc_malloc", "0000000000012350 T tc_free"};
  const std::vector<std::string> kPlain = {"0000000000012340 T my_malloc"};
  // in_use is the expected result, and asks_nm tells whether the module's path and flags left the
  // matter open. A missing path gives false and a libc or jemalloc path gives true, both without
  // nm. For an unknown program nm decides: tc_malloc in the listing gives false, a listing without
  // it true, and a failed nm false.
  const struct {
    AllocatorModule module;
    bool nm_works;
    std::vector<std::string> listing;
    bool in_use;
    bool asks_nm;
  } kCases[] = {
      {{nullptr, false, false}, true, {}, false, false},
      {{"", false, false}, true, {}, false, false},
      {{"/opt/app/lib/libki.so", false, false}, true, {}, true, false},
      {{"/opt/app/lib/renamed.so.1", true, false}, true, {}, true, false},
      {{"/usr/lib/libtcmalloc_minimal.so.4", false, true}, true, {}, true, false},
      {{"/usr/lib/libtcmalloc.so.4", false, false}, true, {}, false, false},
      {{"/usr/lib/libjemalloc.so.2", false, false}, true, {}, true, false},
      {{"/lib/x86_64-linux-gnu/libc.so.6", false, false}, true, {}, true, false},
      {{"/opt/host/bin/app with space", false, false}, true, kWithTc, false, true},
      {{"/opt/host/bin/app", false, false}, true, kPlain, true, true},
      {{"/opt/host/bin/app", false, false}, false, {}, false, true},
  };
  for (const auto& c : kCases) {
    FakeNm::works = c.nm_works;
    FakeNm::listing = c.listing;
    // Emptied for each case, so that an empty list afterwards proves nm was not run.
    FakeNm::asked.clear();
    const char* path = c.module.path ? c.module.path : "(null)";
    EXPECT_EQ(ClassifyAllocator(c.module, FakeNm::Run), c.in_use) << path;
    if (c.asks_nm)
      EXPECT_EQ(FakeNm::asked, (std::vector<std::string>{"nm", "-D", path})) << "the path is one argument";
    else
      EXPECT_TRUE(FakeNm::asked.empty()) << path;
  }
  // A path of 2101 characters is turned down before nm is run.
  const std::string too_long = "/" + std::string(2100, 'x');
  FakeNm::asked.clear();
  EXPECT_FALSE(ClassifyAllocator({too_long.c_str(), false, false}, FakeNm::Run));
  EXPECT_TRUE(FakeNm::asked.empty());
}

// Only a module that is neither the shipped renderer nor a known allocator is warned about.
class AllocatorWarningTest : public LogTest {};

// Both programs get the same listing and the same result, but only the unknown one is warned
// about. The last check shows that the launcher's name silences the warning without deciding the
// result: with tc_malloc listed, it gives false as well.
TEST_F(AllocatorWarningTest, TheLauncherIsNotAnUnknownAllocator) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  FakeNm::works = true;
  FakeNm::listing = {"0000000000012340 T my_malloc"};
  EXPECT_TRUE(ClassifyAllocator({"/opt/kivrel/bin/render_scene", false, false}, FakeNm::Run));
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(ClassifyAllocator({"/opt/host/bin/app", false, false}, FakeNm::Run));
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_NE(Logged()[0].text.find("detected unknown memory allocator loaded from \"/opt/host/bin/app\""),
            std::string::npos);
  FakeNm::listing = {"0000000000012340 T tc_malloc"};
  EXPECT_FALSE(ClassifyAllocator({"/opt/kivrel/bin/render_scene", false, false}, FakeNm::Run));
}

// The expected answer depends on the build, because without KI_HAVE_TCMALLOC the check reports
// false whatever malloc the process has.
TEST(MemoryTest, TestProcessUsesTheCLibraryAllocator) {
#ifdef KI_HAVE_TCMALLOC
  EXPECT_TRUE(AllocatorInUse()) << "the test binary's malloc is the C library's";
#else
  EXPECT_FALSE(AllocatorInUse()) << "a build without an allocator of its own never releases";
#endif
}

}  // namespace
}  // namespace kivrel
