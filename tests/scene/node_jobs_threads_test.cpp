// Node jobs on the scheduler's workers: every node initialised and updated exactly once,
// instances after their targets, instance cycles reported instead of waited on, and the
// claims of one node from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/work_scheduler.h"
#include "node_types.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

std::mutex g_log_lock;
std::vector<std::string> g_errors;

void CaptureErrors(uint32_t, int severity, const char* text, int) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (severity == KI_SEVERITY_ERROR) g_errors.push_back(text);
}

// The counts live in the node's own slots, so a second call on another thread is a race
// that the thread sanitizer reports, besides a count of 2.
void CountingParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamInt(params, -1, "inits", 0);
  KiNodeParamInt(params, -1, "updates", 0);
}
void CountInit(KtNode*, void* values) { ++static_cast<KtParamValue*>(values)[0].INT; }
void CountUpdate(KtNode*, void* values) { ++static_cast<KtParamValue*>(values)[1].INT; }
const KtCommonMethods kCounting = {CountingParams, CountInit, CountUpdate, nullptr};
const KtNodeMethods kCountingMethods = {&kCounting, nullptr};

// An instance type: initialising one before its target is ready is a failure.
struct InstanceValues {
  KtShapeValueHead head;
  KtNode* node;
};
std::atomic<int> g_early_instances{0};
void InstanceParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamNode(params, offsetof(InstanceValues, node), "node", nullptr);
  SetEntryInt(mds, "_struct_size", sizeof(InstanceValues));
}
void InstanceInit(KtNode* node, void* values) {
  KtNode* target = static_cast<InstanceValues*>(values)->node;
  const bool in_cycle = target == node || KtString(NodeName(node)) == KtString("a") ||
                        KtString(NodeName(node)) == KtString("b");
  if (target && !in_cycle && NodeStateOf(target) < uint8_t(NodeState::kInitialized)) ++g_early_instances;
}
const KtCommonMethods kInstance = {InstanceParams, InstanceInit, nullptr, nullptr};
const KtNodeMethods kInstanceMethods = {&kInstance, nullptr};

class NodeJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_errors.clear();
    KiBegin();
    KiMsgSetCallback(CaptureErrors);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    TheScheduler().setThreadCount(8, PinMode::kOff);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "counting", "/plug/counting.so", &kCountingMethods,
                       nullptr);
  }
  void TearDown() override { KiEnd(); }
};

TEST_F(NodeJobsTest, EightWorkersInitializeAndUpdateEachShaderOnce) {
  std::vector<KtNode*> shaders;
  for (int i = 0; i < 10000; ++i) shaders.push_back(Make("counting"));
  InitializeAllNodes(TheUniverse());
  UpdateAllNodes(TheUniverse());
  UpdateAllNodes(TheUniverse());  // a second pass finds every node updated
  for (KtNode* s : shaders) {
    ASSERT_EQ(Read(s, "inits").INT, 1);
    ASSERT_EQ(Read(s, "updates").INT, 1);
    ASSERT_EQ(NodeStateOf(s), uint8_t(NodeState::kUpdated));
  }
}

TEST_F(NodeJobsTest, ManyThreadsClaimingOneNodeRunEachMethodOnce) {
  for (int round = 0; round < 50; ++round) {
    KtNode* s = Make("counting");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([s] { UpdateNode(s); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(Read(s, "inits").INT, 1);
    ASSERT_EQ(Read(s, "updates").INT, 1);
  }
}

TEST_F(NodeJobsTest, InstancesWaitForTheirTargetsAndCyclesAreReported) {
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "ginstance", nullptr, &kInstanceMethods, nullptr);
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "target", nullptr, MethodsOf<InstanceParams>(), nullptr);
  // A chain made in reverse, so each instance's item comes before its target's.
  std::vector<KtNode*> chain;
  for (int i = 0; i < 200; ++i) chain.push_back(Make("ginstance"));
  KtNode* end = Make("target");
  for (int i = 0; i < 200; ++i) {
    KtParamValue v;
    v.NODE = i + 1 < 200 ? chain[i + 1] : end;
    Write(chain[i], "node", v);
  }
  KtNode* a = Make("ginstance");
  KtNode* b = Make("ginstance");
  KtNode* self = Make("ginstance");
  NodeRename(a, KtString("a"));
  NodeRename(b, KtString("b"));
  KtParamValue v;
  v.NODE = b;
  Write(a, "node", v);
  v.NODE = a;
  Write(b, "node", v);
  v.NODE = self;
  Write(self, "node", v);

  InitializeAllNodes(TheUniverse());
  for (KtNode* n : UniverseNodeSnapshot(TheUniverse()))
    EXPECT_GE(NodeStateOf(n), uint8_t(NodeState::kInitialized));
  EXPECT_EQ(g_early_instances.load(), 0);
  std::lock_guard<std::mutex> hold(g_log_lock);
  const int cycles = int(std::count_if(g_errors.begin(), g_errors.end(), [](const std::string& e) {
    return e == "[ginstance] a: detected instance cycle (a -> b)" ||
           e == "[ginstance] b: detected instance cycle (b -> a)";
  }));
  EXPECT_GE(cycles, 1);
}

}  // namespace
}  // namespace kivrel::testing
