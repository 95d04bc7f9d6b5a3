/* A C host that links libki.so: a hundred sessions leave the process as they found it. */
#include <ki.h>

#include "session_cycle.h"

int main(void) {
  ProcessState before, warm, after;
  Observe(&before);
  for (int i = 0; i < 10; ++i) {
    KiBegin();
    KiEnd();
  }
  Observe(&warm);
  for (int i = 0; i < 90; ++i) {
    KiBegin();
    KiMsgInfo("session %d", i);
    KiEnd();
  }
  Observe(&after);

  int failures = Differences(&before, &after);
  /* Caches fill in the first sessions; after that a session must give back all it took. */
  if (after.allocated > warm.allocated + 16384) {
    fprintf(stderr, "90 sessions kept %zu bytes\n", after.allocated - warm.allocated);
    ++failures;
  }
  if (!KiTest()) ++failures;
  printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}
