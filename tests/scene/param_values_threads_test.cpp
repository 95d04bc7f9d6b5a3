// The ignore list is replaced under its lock while other threads set and read parameters,
// walking the list without it; names are looked up while another node is renamed.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/list.h"
#include "scene/param_values_fixture.h"

namespace kivrel::testing {
namespace {

TEST_F(ValuesTest, ReadersWalkTheIgnoreListWhileItIsReplaced) {
  KtNode* options = TheUniverse()->options;
  KtNode* named = Make("values_struct");
  KiNodeSetStr(named, "name", "fixed");
  constexpr int kReaders = 4;
  std::vector<KtNode*> nodes;
  for (int i = 0; i < kReaders; ++i) nodes.push_back(Make("values_slots"));
  KtNode* renamed = Make("values_slots");

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, node = nodes[t]] {
      const KtString f("f");
      for (float v = 0; !stop.load(std::memory_order_relaxed); v += 1) {
        KiNodeSetFltKtString(node, f, v);
        if (KiNodeGetFltKtString(node, f) != v) failures.fetch_add(1);
        if (KiNodeLookUpByName("fixed") != named) failures.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const std::string key = "values_slots.unused" + std::to_string(round);
    KiNodeSetArray(options, "ignore_list", KiArray(2, 1, KI_TYPE_STRING, key.c_str(), "values_struct.none"));
    KiNodeSetStr(renamed, "name", ("moving" + std::to_string(round)).c_str());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ListSize(TheUniverse()->retired_ignore_lists), 199u);
  EXPECT_EQ(LineCount(), 0u);
}

}  // namespace
}  // namespace kivrel::testing
