// Threads that initialise the same NURBS nodes at once: each node is tessellated and becomes a
// polymesh once, and every thread returns to an initialised mesh.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

// The log's callback runs on the threads that log, so these tests keep no messages.
class NurbsThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(0);
  }
  void TearDown() override { KiEnd(); }
};

KtNode* Patch(int k) {
  const float knots[] = {0, 0, 0, 1, 1, 1};
  float cvs[27];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      float* c = cvs + 3 * (3 * j + i);
      c[0] = 0.5f * i, c[1] = 0.5f * j, c[2] = float(k) * (i == 1 ? 1.0f : 0.0f) + 0.1f * float(j * j);
    }
  KtNode* n = KiNode("nurbs");
  KiNodeSetInt(n, "degree_u", 2);
  KiNodeSetInt(n, "degree_v", 2);
  KiNodeSetArray(n, "knots_u", KiArrayConvert(6, 1, KI_TYPE_FLOAT, knots));
  KiNodeSetArray(n, "knots_v", KiArrayConvert(6, 1, KI_TYPE_FLOAT, knots));
  KiNodeSetArray(n, "cvs", KiArrayConvert(27, 1, KI_TYPE_FLOAT, cvs));
  return n;
}

TEST_F(NurbsThreads, EachNodeIsConvertedOnceWhileOthersWait) {
  std::vector<KtNode*> nodes;
  for (int k = 1; k <= 6; ++k) nodes.push_back(Patch(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&nodes, t] {
      for (size_t i = 0; i < nodes.size(); ++i) {
        KtNode* n = nodes[(i + size_t(t)) % nodes.size()];
        InitializeNode(n);
        // A thread that returns sees the finished mesh.
        EXPECT_GE(NodeStateOf(n), uint8_t(NodeState::kInitialized));
        EXPECT_NE(PolyMeshOf(n), nullptr);
      }
    });
  for (std::thread& t : threads) t.join();
  for (KtNode* n : nodes) {
    EXPECT_STREQ(KiNodeEntryGetName(KiNodeGetNodeEntry(n)), "polymesh");
    ASSERT_NE(PolyMeshOf(n), nullptr);
    EXPECT_EQ(PolyMeshOf(n)->num_vertices, 225u);
  }
  EXPECT_EQ(KiNodeEntryGetCount(KiNodeEntryLookUp("nurbs")), 0);
}

}  // namespace
}  // namespace kivrel::testing
