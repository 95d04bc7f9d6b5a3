// The reference queue under threads that queue and drop references at once, as procedural
// expansion on several workers does.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "scene/node_references.h"

namespace kivrel {
namespace {

TEST(NodeReferenceThreads, ConcurrentQueueingKeepsEveryRecord) {
  NodeReferenceQueue* queue = NodeReferenceQueueCreate(nullptr);
  ASSERT_NE(queue, nullptr);
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<KtNode*> holders(kThreads);
  const KtString absent("absent");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Distinct addresses stand for the holding nodes; they are never dereferenced here.
      KtNode* holder = reinterpret_cast<KtNode*>(&holders[t]);
      for (int i = 0; i < kPerThread; ++i) {
        NodeReference* record = NodeReferenceCreate();
        record->target = holder;
        record->source = absent;
        QueueNodeReference(queue, record);
      }
      if (t % 2) DropNodeReferences(queue, holder);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(NodeReferenceCount(queue), uint32_t(kThreads / 2 * kPerThread));
  for (int t = 0; t < kThreads; t += 2) DropNodeReferences(queue, reinterpret_cast<KtNode*>(&holders[t]));
  EXPECT_EQ(NodeReferenceCount(queue), 0u);
  NodeReferenceQueueDestroy(queue);
}

}  // namespace
}  // namespace kivrel
