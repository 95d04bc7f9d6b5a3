// Render setup with the work scheduler: nodes initialised by a parallel job, and a stop request
// from a host thread while setup runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/render_context.h"
#include "core/runtime.h"
#include "core/spin_lock.h"
#include "ki/version.h"
#include "scene/log_capture.h"
#include "scene/node_jobs.h"
#include "scene/node_types.h"

namespace kivrel::testing {
namespace {

// Workers add to this concurrently, hence the atomic. The tests read it only after KiRender
// returns, so relaxed increments are enough for a plain total.
std::atomic<int> g_initialised{0};
// While true, CountingInitialize spins until RenderAborted() holds, so a test that sets it also
// needs another thread to request the stop; otherwise KiRender would not return.
std::atomic<bool> g_wait_for_abort{false};

void CountingInitialize(KtNode*, void*) {
  g_initialised.fetch_add(1, std::memory_order_relaxed);
  if (!g_wait_for_abort.load()) return;
  while (!RenderAborted()) CpuPause();
}
const KtCommonMethods kCountingCommon = {NoParams, CountingInitialize, nullptr, nullptr};
const KtNodeMethods kCountingMethods = {&kCountingCommon, nullptr};

class RenderSetupThreadsTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // Both globals outlive a test; a wait flag left true by the abort test would hang a later
    // render that initialises a counting node.
    g_initialised = 0;
    g_wait_for_abort = false;
    ASSERT_TRUE(
        InstallNodeEntry(KI_NODE_SHADER, KI_TYPE_RGB, "counting", nullptr, &kCountingMethods, KI_VERSION));
    options = KiUniverseGetOptions();
    KiNodeSetInt(options, "threads", 8);
  }
  static int InfosStartingWith(const std::string& prefix) {
    int n = 0;
    // rfind from position 0 can match only at the start of the text; a match adds 1.
    for (const LoggedLine& l : CapturedLines())
      n += l.severity == KI_SEVERITY_INFO && l.text.rfind(prefix, 0) == 0;
    return n;
  }
  KtNode* options = nullptr;
};

TEST_F(RenderSetupThreadsTest, ParallelJobInitialisesEveryNodeOnce) {
  constexpr int kNodes = 3000;
  std::vector<KtNode*> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(KiNode("counting"));
  KiNodeSetBool(options, "parallel_node_init", true);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(g_initialised.load(), kNodes);
  EXPECT_EQ(InfosStartingWith("node initialization done in "), 1);
  int multithreaded = 0;
  for (const LoggedLine& l : CapturedLines())
    multithreaded += l.text.find("done in ") != std::string::npos && l.text.ends_with(" (multithreaded)");
  EXPECT_EQ(multithreaded, 2) << "initialisation and update both say how they ran";
  // The total alone could hide one node skipped and another initialised twice, so the state of
  // each node is checked too.
  for (KtNode* node : nodes) ASSERT_EQ(NodeStateOf(node), uint8_t(NodeState::kUpdated));

  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(g_initialised.load(), kNodes) << "a later render only updates";
  for (KtNode* node : nodes) ASSERT_EQ(NodeStateOf(node), uint8_t(NodeState::kUpdated));
}

// The host's thread sees the render, asks it to stop, and the initialising node waits for it.
TEST_F(RenderSetupThreadsTest, AbortFromAHostThread) {
  KiNode("counting");
  // Set before KiRender starts: the spinning node holds setup open, which gives the host thread
  // time to see KiRendering() turn true.
  g_wait_for_abort = true;
  std::atomic<bool> seen{false};
  std::thread host([&] {
    while (!KiRendering()) CpuPause();
    seen = true;
    KiRenderAbort();
    KiRenderInterrupt();  // too late: the first request of a render wins
  });
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_RENDER_ABORTED);
  // The lambda uses seen by reference, and destroying a joinable std::thread terminates the
  // program, so the join comes before the checks and the end of the scope.
  host.join();
  EXPECT_TRUE(seen.load());
  EXPECT_FALSE(KiRendering());
  EXPECT_EQ(TheRuntime().render->abort_flag.load(), 0);
}

}  // namespace
}  // namespace kivrel::testing
