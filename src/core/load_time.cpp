// What the library sets up when it is loaded into a process, before any session. Messages of
// these steps wait in the log's backlog until the first session's log exists.
#include "core/load_time.h"

#include "core/memory.h"
#include "core/mutex_pool.h"
#include "core/stats.h"
#include "core/strings.h"
#include "core/sysinfo.h"

namespace kivrel {

void InitCoreRuntime() {
  // Static initialisers run on the loading thread, before any other thread can call in, so
  // a plain flag suffices.
  static bool done = false;
  if (done) return;
  done = true;
  InitWellKnownStrings();
  MemUsageLock().reset();
  InitProcessInfo();
  CheckAllocator();
  HoldMemoryReserve();
  CreateSharedThreadStats();
  InitMutexPool();
}

namespace {
const bool kCoreRuntimeReady = (InitCoreRuntime(), true);
}  // namespace

}  // namespace kivrel
