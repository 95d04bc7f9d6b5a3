/* Runs the library's built-in self-tests in a fresh process and exits with their verdict. The
 * run must leave the process as it found it: no session open, the caller's affinity and signal
 * actions unchanged, no scene file left behind, and a session that still renders. What differs
 * is told on standard error, so that standard output holds the report alone. */
#define _GNU_SOURCE

#include <ki.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "session_cycle.h"

static int RenderStillWorks(void) {
  KiBegin();
  KiMsgSetCallback(NULL);
  KtNode* sphere = KiNode("sphere");
  KiNode("persp_camera");
  KiNodeSetFlt(sphere, "radius", 2);
  const int result = KiRender(KI_RENDER_MODE_FREE);
  const KtBBox bounds = KiUniverseGetSceneBounds();
  KiEnd();
  if (result != KI_SUCCESS || bounds.max.x != 2.0f) {
    fprintf(stderr, "a render after the self-tests returned %d, scene bounds up to %g\n", result,
            (double)bounds.max.x);
    return 1;
  }
  return 0;
}

int main(void) {
  ProcessState before, after;
  cpu_set_t old_cpuset, cpuset;
  pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &old_cpuset);
  Observe(&before);

  const bool passed = KiTest();

  Observe(&after);
  pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &cpuset);
  int differences = Differences(&before, &after);
  if (KiUniverseIsActive()) {
    fprintf(stderr, "a session is still open\n");
    ++differences;
  }
  if (!CPU_EQUAL(&old_cpuset, &cpuset)) {
    fprintf(stderr, "the affinity of the calling thread changed\n");
    ++differences;
  }
  if (access("foo.ksf", F_OK) == 0) {
    fprintf(stderr, "the self-tests left foo.ksf behind\n");
    ++differences;
  }
  differences += RenderStillWorks();
  return passed && differences == 0 ? 0 : 1;
}
