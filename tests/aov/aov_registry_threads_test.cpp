// Shaders register their AOVs from node-update jobs on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "aov/aov_storage.h"
#include "ki.h"
#include "ki/aov.h"

namespace kivrel::testing {
namespace {

TEST(AOVRegistryThreads, ConcurrentRegistrationsKeepOneEntryPerName) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_NONE);
  AOVRegistry registry;
  constexpr int kThreads = 8, kNames = 200;
  std::vector<KtString> interned;
  for (int i = 0; i < kNames; ++i) interned.emplace_back(("aov" + std::to_string(i)).c_str());
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every thread registers every name; half of them want the shared name as another type.
      for (int i = 0; i < kNames; ++i) RegisterAOV(&registry, interned[size_t(i)], KI_TYPE_RGB, 0, 0);
      if (!RegisterAOV(&registry, KtString("shared"), t % 2 ? KI_TYPE_RGB : KI_TYPE_FLOAT, 0, 0)) ++refused;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(registry.order.size(), size_t(kNames) + 1);
  EXPECT_EQ(registry.entries.size(), size_t(kNames) + 1);
  // Whichever type came first stays; every thread that asked for the other one is refused.
  EXPECT_EQ(refused.load(), kThreads / 2);
  for (const KtString& n : interned) EXPECT_EQ(FindAOVEntry(&registry, n)->type, KI_TYPE_RGB);
  KiEnd();
}

}  // namespace
}  // namespace kivrel::testing
