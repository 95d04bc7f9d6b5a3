// The session as a host sees it: what is refused or harmless without one, many sessions in one
// process, a second begin or a spare end that only warns, and a session whose thread pool
// leaves the affinity of the host's threads as it found it. The hooks do nothing, so these
// tests begin and end their sessions themselves.
#define KI_TEST_FUNCTION ki_function

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "core/work_scheduler.h"
#include "ki/ksf.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/plugin.h"
#include "ki/session.h"
#include "ki/universe.h"
#include "scene/options.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

KI_SELFTEST(SessionTestBeginEnd) {
  KI_ASSERT_FALSE(KiUniverseIsActive());
  KI_ASSERT_NULL(KiUniverseGetOptions());
  KiEnd();
  KiBegin();
  KI_ASSERT_TRUE(KiUniverseIsActive());
  KtNode* sph = KiNode("sphere");
  KiNodeSetFlt(sph, "radius", 2);
  // The source texts of these checks are part of the report, spacing and all.
  // clang-format off
  KI_ASSERT_FLT_EQUALS(2.f, KiNodeGetFlt(sph,"radius"), 1e-6f);
  // clang-format on
  KiEnd();
  KiBegin();
  KI_ASSERT_NOT_NULL(KiUniverseGetOptions());
  KI_ASSERT_TRUE(KiUniverseIsActive());
  KiBegin();
  KI_ASSERT_NOT_NULL(KiUniverseGetOptions());
  KI_ASSERT_TRUE(KiUniverseIsActive());
  KiEnd();
  KI_ASSERT_NULL(KiUniverseGetOptions());
  KI_ASSERT_FALSE(KiRendering());
  KiBegin();
  KI_ASSERT_FALSE(KiRendering());
  KiEnd();
  KI_ASSERT_NULL(KiUniverseGetOptions());
  KiRenderAbort();
  KiRenderInterrupt();
  KiBegin();
  KI_ASSERT_NOT_NULL(KiUniverseGetOptions());
  KiRenderAbort();
  KiRenderInterrupt();
  KiEnd();
  KI_ASSERT_NULL(KiUniverseGetOptions());
  KI_ASSERT_FALSE(KiRendering());

  int errorcode = KiRender(KI_RENDER_MODE_IMAGE);
  KI_ASSERT_INT_EQUALS(KI_ERROR, errorcode);
  KI_ASSERT_FALSE(KiRendering());
  KI_ASSERT_NULL(KiUniverseGetOptions());
  KI_ASSERT_NULL(KiNode("sphere"));
  KiBegin();
  KI_ASSERT_NOT_NULL(KiUniverseGetOptions());
  KI_ASSERT_NOT_NULL(KiNode("sphere"));
  KiEnd();
  KI_ASSERT_NULL(KiUniverseGetOptions());

  // Without a session neither scene file call touches the file system.
  errorcode = KiKSFWrite("foo.ksf", KI_NODE_CAMERA, false, true);
  KI_ASSERT_INT_EQUALS(-1, errorcode);
  errorcode = KiKSFLoad("bar.ksf", KI_NODE_ALL);
  KI_ASSERT_INT_EQUALS(-1, errorcode);
  KI_ASSERT_NULL(KiUniverseGetOptions());
  KiLoadPlugins(".");
  KiMsgInfo("this should not crash");
}

// The thread reads its own set while it runs: read from outside, a thread that returns at
// once may already be gone.
void* SessionTestThreadFunc(void* argument) {
  pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), static_cast<cpu_set_t*>(argument));
  return nullptr;
}

KI_SELFTEST(SessionTestThreads) {
  cpu_set_t old_cpuset;
  CPU_ZERO(&old_cpuset);
  pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &old_cpuset);

  KiBegin();
  WorkScheduler& scheduler = TheScheduler();
  scheduler.start();
  scheduler.setThreadCount(64, g_options ? PinMode(g_options->pin_threads) : PinMode::kAuto);
  scheduler.stop();
  KiEnd();

  cpu_set_t cpuset;
  CPU_ZERO(&cpuset);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, SessionTestThreadFunc, &cpuset) == 0;
  if (started) pthread_join(thread, nullptr);
  KI_ASSERT_TRUE(memcmp(&old_cpuset, &cpuset, sizeof(cpu_set_t)) == 0);
}

}  // namespace

void AddSessionTests(TestSuite* suite) {
  AddTest(suite, SessionTestBeginEnd);
  AddTest(suite, SessionTestThreads);
}

}  // namespace kivrel::selftest
