// The core's share of the one session of the process: what the log, the statistics, the
// crash handler and the render-state calls need to see, without knowing the scene or the
// renderer. The session (src/session) fills it in at begin and clears it at end.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/spin_lock.h"
#include "ki/types.h"

namespace kivrel {

struct LogState;
struct ThreadStats;

constexpr int kMaxWorkers = 128;
constexpr int kSharedStatsBlock = kMaxWorkers;  // the block of every thread that is not a worker
constexpr int kStatsBlocks = kMaxWorkers + 1;

// The state of the current render as the core sees it. The render context owns the rest.
struct RenderState {
  std::atomic<int32_t> state{0};            // above 0 from the start of render setup to the end
  std::atomic<int32_t> abort_flag{0};       // 0 none, 1 abort, 2 interrupt; written under abort_lock
  std::atomic<int32_t> mode{0};             // mode of the last render (KI_RENDER_MODE_*)
  std::atomic<bool> abort_on_error{false};  // mirrors the options' "abort_on_error"
  std::atomic<bool> output_failed{false};   // a driver could not write its output this render
  std::atomic<bool> failed{false};          // work of the render failed (memory ran out)
  std::atomic<int32_t> stop_cause{0};       // StopCause of the request that set abort_flag
  KtCritSec abort_lock = nullptr;
};

// Stop requests of the render-state calls. Both set the flag only while a render runs and
// no earlier request of this render was taken; they return whether the flag was set.
enum class StopRequest : int32_t { kAbort = 1, kInterrupt = 2 };

// Who asked a render to stop, so that its messages and result can say so.
enum class StopCause : int32_t {
  kNone = 0,
  kHost = 1,    // KiRenderAbort or KiRenderInterrupt
  kSignal = 2,  // an interrupt or termination signal
  kError = 3,   // an error, because the options abort on error
  kFailure = 4  // work of the render could not be done
};

struct Runtime {
  std::atomic<bool> active{false};  // a session is open
  uint64_t start_time = 0;          // wall clock of begin, microseconds since the epoch
  uint64_t start_memory = 0;        // used memory at begin, bytes
  std::atomic<LogState*> log{nullptr};
  ThreadStats* thread_stats[kStatsBlocks] = {};

  SpinLock render_lock;           // guards universe_active and the reads of render->state
  bool universe_active = false;   // the universe may be rendered and queried
  RenderState* render = nullptr;  // null outside a session
};

Runtime& TheRuntime();

// True while a render is in progress, read under the render lock.
bool RenderInProgress();
// Sets the render's abort flag as KiRenderAbort and KiRenderInterrupt do, noting the cause
// with it.
bool RequestRenderStop(StopRequest request, StopCause cause = StopCause::kHost);
// The cause of the stop request that the running render took; kNone when none was.
StopCause RenderStopCause();
// Work of the render could not be done (its error is already logged): the render stops and
// fails, whatever stop was asked for before.
void FailRender();

// The render is being aborted or interrupted. Read without the lock by the long jobs that
// give up on it; false outside a session.
inline bool RenderAborted() {
  const RenderState* r = TheRuntime().render;
  return r && r->abort_flag.load(std::memory_order_relaxed) != 0;
}

// A driver could not write its output: the render's result says so when nothing else stopped
// it. Any thread; no effect outside a session.
inline void NoteOutputFailure() {
  if (RenderState* r = TheRuntime().render) r->output_failed.store(true, std::memory_order_relaxed);
}

// Wall clock in microseconds since the epoch.
uint64_t WallClockMicros();

}  // namespace kivrel
