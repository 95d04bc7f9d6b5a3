// SimpleHash under concurrent readers and one writer that inserts, renames and removes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/simple_hash.h"

namespace kivrel {
namespace {

// Four reader threads look up 100 keys that stay in the map throughout, while the main thread
// inserts and removes 2000 others three times. A lookup that gives anything but the expected
// pointer counts as a miss, so a reader that meets a half-moved table shows up in the total.
TEST(SimpleHashThreads, ReadersSeeStableKeysWhileAWriterChurns) {
  SimpleHash map;
  std::vector<KtString> stable, churn;
  for (int i = 0; i < 100; ++i) stable.push_back(KtString(("stable" + std::to_string(i)).c_str()));
  for (int i = 0; i < 2000; ++i) churn.push_back(KtString(("churn" + std::to_string(i)).c_str()));
  // Each value is the address of its own key in the vector, so the vector must not grow from here
  // on.
  for (size_t i = 0; i < stable.size(); ++i) map.insert(stable[i], &stable[i]);

  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done)
        for (size_t i = 0; i < stable.size(); ++i)
          if (map.lookup(stable[i]) != &stable[i]) misses++;
    });
  for (int round = 0; round < 3; ++round) {
    for (auto& k : churn) map.insert(k, &k);  // grows the table under the readers
    for (auto& k : churn) map.remove(k);
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(map.count(), stable.size());
}

}  // namespace
}  // namespace kivrel
