// The handler of the nine signals that a session catches.
//
// A fatal signal logs an error, prints a crash report to the standard error stream when the
// log asks for one (KI_LOG_BACKTRACE), puts the previous actions back and raises the signal
// again, so the process ends as it would have without the library. An interrupt or
// termination signal during a session only notes itself in lock-free atomics, as do SIGUSR1,
// SIGUSR2 and SIGXCPU, a scheduler's warnings before a kill, when a host hands them on to the
// handler that it finds installed for SIGTERM (the session installs none for them): the handler
// may have interrupted a thread inside the log, the allocator or a render lock, so the
// warning and the render's stop request wait for ordinary code (HandlePendingStopSignal).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace kivrel {

// Unblocks the nine signals for the calling thread, opens the handler's critical section and
// installs the handler, saving the previous actions. A signal whose action is "ignore" keeps
// it and gets no handler. Clears the crash flag and any stop
// signal left over. A second call before RemoveCrashHandler does nothing.
void InstallCrashHandler();
// Closes the critical section and puts the saved actions back.
void RemoveCrashHandler();

// An alternate signal stack for the calling thread while the object lives, so that the handler
// still runs, and prints its report, when the thread's own stack has overflowed. Every thread
// the library starts holds one; the thread's previous alternate stack comes back at the end.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  stack_t previous_{};
};

// Set when an interrupt or termination signal was caught during the session. The scene
// reader stops while it is set; whoever it cut short clears it once that call has returned.
bool CrashFlagSet();
void ClearCrashFlag();

// Waits until the descriptor has something to read (data, its end or an error) and returns
// true, or returns false as soon as an interrupt or termination signal has been caught during
// the session (CrashFlagSet), on whichever thread it landed: a read from a pipe or a terminal
// that stays silent ends on a stop.
bool AwaitInputOrStop(int fd);

// Called from ordinary code (the render loop, the scene reader, session end): when a stop
// signal is pending, logs "signal caught: %s -- %s" and asks the running render, if any, to
// stop as KiRenderAbort does. Returns whether a signal was pending. Cheap when none is.
bool HandlePendingStopSignal();

// Whether the running render is stopping, after a pending stop signal has been taken: long
// loops that run where no render worker looks at the signals end on it all the same.
bool RenderStopping();

// What a render worker is doing, for the crash report. The bucket renderer sets `rendering`
// while its worker renders a bucket and stores each pixel's coordinates as it starts it; the
// report names the pixel when the crashing thread is a worker whose record says it renders.
struct alignas(64) WorkerPixel {
  std::atomic<bool> rendering{false};
  std::atomic<int32_t> x{0};
  std::atomic<int32_t> y{0};
};

// The record of worker slot `worker` (0 to kMaxWorkers - 1).
WorkerPixel& WorkerPixelRecord(int worker);

}  // namespace kivrel
