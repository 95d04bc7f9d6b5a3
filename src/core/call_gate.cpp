// The gate of the calls that change the scene or the session: the striped reader counts of
// the calls under way, and the flag of the render or the session's end that holds it whole.
#include "core/call_gate.h"

#include <sched.h>

#include <ctime>

#include "core/striped_rw_lock.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

constinit StripedRWLock gate;

// Calls of this thread that passed the gate, and render work that may change the scene: the
// calls made inside them pass without counting again.
thread_local int t_depth = 0;

void LogRefusal(const char* call, GateHolder holder) {
  if (holder == GateHolder::kSessionEnd)
    KiMsgError("%s: the session is being closed", call);
  else
    KiMsgError("%s: a render is already in progress", call);
}

// The calls under way may be long (a scene file read from a pipe), so the wait soon sleeps.
void WaitForReaders() {
  for (int tries = 0; gate.readersIn(); ++tries) {
    if (tries < 64) {
      CpuPause();
    } else if (tries < 128) {
      sched_yield();
    } else {
      const timespec pause{0, 100 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

SceneCallGuard::SceneCallGuard(const char* call) noexcept {
  if (t_depth == 0) {
    for (;;) {
      stripe_ = gate.tryLockShared();
      if (stripe_ >= 0) break;
      // A holder that left between the two reads is gone: try again.
      if (const uint32_t tag = gate.writerTag()) {
        LogRefusal(call, GateHolder(tag));
        return;
      }
    }
  }
  ++t_depth;
  admitted_ = true;
}

SceneCallGuard::~SceneCallGuard() {
  if (!admitted_) return;
  --t_depth;
  if (stripe_ >= 0) gate.unlockShared(stripe_);
}

SceneWriteScope::SceneWriteScope() noexcept { ++t_depth; }
SceneWriteScope::~SceneWriteScope() { --t_depth; }

SessionGateHold::SessionGateHold(const char* call, GateHolder holder) noexcept : holder_(holder) {
  if (t_depth > 0 && gate.writerTag() == 0) {
    // This thread's own call would keep the holder waiting for ever.
    KiMsgError("%s: not allowed inside another call of the library", call);
    return;
  }
  if (!gate.tryTakeWriterFlag(uint32_t(holder))) {
    const uint32_t tag = gate.writerTag();
    LogRefusal(call, tag ? GateHolder(tag) : holder);
    return;
  }
  WaitForReaders();
  held_ = true;
  if (holder_ == GateHolder::kSessionEnd) ++t_depth;
}

SessionGateHold::~SessionGateHold() {
  if (!held_) return;
  if (holder_ == GateHolder::kSessionEnd) --t_depth;
  gate.unlock();
}

bool RefusedWhileGateHeld(const char* call) {
  const uint32_t tag = gate.writerTag();
  if (tag == 0) return false;
  LogRefusal(call, GateHolder(tag));
  return true;
}

}  // namespace kivrel
