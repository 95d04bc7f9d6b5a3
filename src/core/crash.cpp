// The handler of the nine signals a session catches, and what ordinary code later does with
// the stop signals that the handler only noted.
#include "core/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/crash_report.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/write_all.h"

namespace kivrel {
namespace {

// The stop path of the handler touches nothing else, so it cannot wait on anything.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

std::atomic<bool> g_installed{false};
std::atomic<bool> g_crash_flag{false};
std::atomic<int> g_pending_stop{0};  // the last stop signal that ordinary code has not handled
std::atomic<bool> g_in_crash_report{false};
// A pipe that the handler writes a byte into at each stop signal, so that a thread waiting for
// input wakes, whichever thread the signal interrupted. Made once and kept for the process: a
// signal may come at any moment.
std::atomic<int> g_stop_wake_read{-1};
std::atomic<int> g_stop_wake_write{-1};

struct SavedAction {
  int signal;
  struct sigaction action;
};
SavedAction g_saved[kHandledSignalCount];
std::atomic<int> g_saved_count{0};

WorkerPixel g_worker_pixels[kMaxWorkers];

// The report formats and symbolises on a stack of this size: far more than the minimum a signal
// needs.
constexpr size_t kSignalStackSize = 256 * 1024;

// The handler's critical section: recursive, and made of the owner's thread id, so that
// entering it never waits on a lock the crashing thread itself may hold. A second crashing
// thread waits here until the first has finished its report and ended the process.
class CrashSection {
 public:
  enum class Entry { kEntered, kNotOpen, kClosed };

  void open() {
    owner_.store(0, std::memory_order_relaxed);
    open_.store(true, std::memory_order_release);
  }
  void close() {
    open_.store(false, std::memory_order_release);
    owner_.store(0, std::memory_order_release);
  }
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

  Entry enter() {
    if (!isOpen()) return Entry::kNotOpen;
    const pid_t self = gettid();
    for (;;) {
      pid_t owner = 0;
      const bool taken = owner_.compare_exchange_strong(owner, self, std::memory_order_acq_rel);
      if (!isOpen()) return Entry::kClosed;
      if (taken || owner == self) return Entry::kEntered;
      timespec nap{0, 10'000'000};
      nanosleep(&nap, nullptr);
    }
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<pid_t> owner_{0};
};
CrashSection g_section;

// A report that hangs (the crashing thread held the allocator's or the loader's lock) must
// not keep a dead process alive: after this many seconds it ends by the crash signal.
constexpr unsigned kReportTimeLimit = 60;
std::atomic<int> g_watched_signal{0};
struct sigaction g_saved_alarm;

void UnblockSignal(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void WatchdogFired(int) {
  const int signal = g_watched_signal.load();
  RestoreSignalHandlers();
  UnblockSignal(signal);
  raise(signal);
}

void StartWatchdog(int signal) {
  int idle = 0;
  if (!g_watched_signal.compare_exchange_strong(idle, signal)) return;
  struct sigaction action {};
  action.sa_handler = WatchdogFired;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &g_saved_alarm);
  alarm(kReportTimeLimit);
}

// A host whose own handler survives the signal must not be killed by the alarm later.
void StopWatchdog() {
  if (g_watched_signal.load() == 0) return;
  alarm(0);
  sigaction(SIGALRM, &g_saved_alarm, nullptr);
  g_watched_signal.store(0);
}

void WriteStderr(const char* text, size_t size) { (void)WriteAll(STDERR_FILENO, text, size); }

// Ends the process the way it would have ended without the library: the previous action
// takes the signal once the handler returns.
void PassOn(int signal) {
  g_section.close();
  StopWatchdog();
  RestoreSignalHandlers();
  raise(signal);
}

// While a session is not fully open (early in begin, late in end) the report always prints.
bool ReportWanted() {
  if (!TheRuntime().active.load(std::memory_order_acquire)) return true;
  return ((LogConsoleFlags() | LogFileFlags()) & KI_LOG_BACKTRACE) != 0;
}

void LogCrashSignal(int signal) {
  if (const SignalRow* row = FindSignalRow(signal))
    KiMsgError("signal caught: %s -- %s", row->name, row->text);
  else
    KiMsgError("signal caught: unknown signal");
}

uintptr_t InterruptedIp(const void* context) {
  if (!context) return 0;
  return uintptr_t(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}

// The unwinder usually steps through the signal frame to the interrupted instruction. When
// it cannot, the entry after the handler's own two frames, the signal trampoline, stands in.
void MarkInterruptedFrame(void** stack, int depth, uintptr_t ip) {
  if (ip == 0 || depth < 3) return;
  for (int i = 0; i < depth; ++i)
    if (reinterpret_cast<uintptr_t>(stack[i]) == ip) return;
  stack[2] = reinterpret_cast<void*>(ip);
}

// What the thread in the section says of its crash, on a stack with room for it.
struct CrashCall {
  int signal;
  const siginfo_t* info;
  const void* context;
  void** stack;
  int depth;
};
CrashCall g_crash_call;  // the section's, so one serves

void ReportCrash() {
  const CrashCall& call = g_crash_call;
  LogCrashSignal(call.signal);
  if (g_in_crash_report.exchange(true)) {
    static constexpr char kQuitting[] = "\n\n<quitting kivrel from inside signal handler>\n\n";
    WriteStderr(kQuitting, sizeof kQuitting - 1);
    return;
  }
  if (ReportWanted()) {
    const uintptr_t ip = InterruptedIp(call.context);
    MarkInterruptedFrame(call.stack, call.depth, ip);
    PrintCrashReport({call.signal, call.info ? call.info->si_code : 0, ip, call.stack, call.depth});
  }
}

// Formatting and symbolising a report takes far more stack than the few pages that a host's
// runtime may give each of its threads as the signal stack. The handler starts on that stack and
// reports on the reserve, of which one serves the process: only the thread in the section
// reports. While it does, no asynchronous signal is taken on the thread: the kernel would start
// a handler of one at the top of the thread's own signal stack, over the frames the report goes
// back to. The faults stay open, so that one in the report still ends the process, and so does
// the alarm of the report's time limit, whose handler runs on the stack it interrupts.
std::atomic<void*> g_report_stack{nullptr};
ucontext_t g_report_caller, g_report_callee;

bool OnSmallSignalStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) &&
         current.ss_size < kSignalStackSize;
}

void ReportCrashOnRoomyStack() {
  void* reserve = g_report_stack.load(std::memory_order_acquire);
  // A crash inside a report says its line where it is: the reserve holds the report's frames.
  if (!reserve || g_in_crash_report.load() || !OnSmallSignalStack()) return ReportCrash();
  sigset_t quiet, previous;
  sigfillset(&quiet);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) sigdelset(&quiet, fault);
  pthread_sigmask(SIG_BLOCK, &quiet, &previous);
  if (getcontext(&g_report_callee) == 0) {
    g_report_callee.uc_stack.ss_sp = reserve;
    g_report_callee.uc_stack.ss_size = kSignalStackSize;
    g_report_callee.uc_link = &g_report_caller;
    makecontext(&g_report_callee, ReportCrash, 0);
    if (swapcontext(&g_report_caller, &g_report_callee) != 0) ReportCrash();
  } else {
    ReportCrash();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void MakeReportStack() {
  if (g_report_stack.load(std::memory_order_acquire)) return;
  void* memory = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory != MAP_FAILED) g_report_stack.store(memory, std::memory_order_release);
}

void HandleCrash(int signal, const siginfo_t* info, const void* context, void** stack, int depth) {
  if (g_section.enter() == CrashSection::Entry::kClosed) {
    // Another thread has reported and the process is ending.
    RestoreSignalHandlers();
    raise(signal);
    return;
  }
  StartWatchdog(signal);
  g_crash_call = {signal, info, context, stack, depth};
  ReportCrashOnRoomyStack();
  PassOn(signal);
}

// Kept out of line so that the handler's own frames are exactly this one and its caller.
[[gnu::noinline]] int CaptureStack(void** stack) { return backtrace(stack, kMaxCrashFrames); }

// The stops: an interrupt, a termination, and the warnings that schedulers send ahead of a kill
// (SIGUSR1, SIGUSR2, SIGXCPU). The session installs the handler for the first two only; a host
// that wants the warnings taken as stops hands them on to it.
bool IsStopSignal(int signal) {
  return signal == SIGINT || signal == SIGTERM || signal == SIGUSR1 || signal == SIGUSR2 || signal == SIGXCPU;
}

void CrashHandler(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (IsStopSignal(signal) && g_section.isOpen()) {
    g_crash_flag.store(true, std::memory_order_release);
    g_pending_stop.store(signal, std::memory_order_release);
    const int wake = g_stop_wake_write.load(std::memory_order_acquire);
    if (wake >= 0 && ::write(wake, "", 1) < 0) {
      // A full pipe already wakes every waiter.
    }
  } else {
    void* stack[kMaxCrashFrames];
    const int depth = CaptureStack(stack);
    HandleCrash(signal, info, context, stack, depth);
  }
  errno = saved_errno;
}

void UnblockHandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kHandledSignals) sigaddset(&set, signal);
  if (pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) {
    static constexpr char kFailed[] = "pthread_sigmask error!\n";
    WriteStderr(kFailed, sizeof kFailed - 1);
  }
}

void MakeStopWake() {
  if (g_stop_wake_read.load(std::memory_order_acquire) >= 0) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  g_stop_wake_write.store(fds[1], std::memory_order_release);
  g_stop_wake_read.store(fds[0], std::memory_order_release);
}

// Takes the bytes of stops that ordinary code has handled since.
void DrainStopWake(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// The first backtrace loads the unwinder's library, which allocates and takes the loader's
// lock: better here than in a handler.
void PrepareBacktrace() {
  static const bool prepared = [] {
    void* frame[1];
    return backtrace(frame, 1) >= 0;
  }();
  (void)prepared;
}

}  // namespace

SignalStack::SignalStack() {
  void* memory = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSignalStackSize;
  if (sigaltstack(&stack, &previous_) != 0) {
    munmap(memory, kSignalStackSize);
    return;
  }
  memory_ = memory;
}

SignalStack::~SignalStack() {
  if (!memory_) return;
  // The previous stack goes back first: a disabled one comes back as disabled.
  if (previous_.ss_flags & SS_DISABLE) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  } else {
    sigaltstack(&previous_, nullptr);
  }
  munmap(memory_, kSignalStackSize);
}

namespace {

// The thread that opens the session keeps a stack of the handler's size while it is open, unless
// it has one as large already: a crash on it is the commonest of all.
SignalStack* g_session_stack = nullptr;
pid_t g_session_stack_thread = 0;

void GiveSessionThreadAStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kSignalStackSize)
    return;
  g_session_stack = new (std::nothrow) SignalStack;
  g_session_stack_thread = gettid();
}

// Only its own thread can give the stack back; on another the few pages stay.
void TakeSessionThreadsStack() {
  if (g_session_stack && g_session_stack_thread == gettid()) delete g_session_stack;
  g_session_stack = nullptr;
}

}  // namespace

// Only where the action is still the library's: a handler that the host installed since the
// session began is the host's to keep.
void RestoreSignalHandlers() {
  const int count = g_saved_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    struct sigaction now {};
    if (sigaction(g_saved[i].signal, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == CrashHandler)
      sigaction(g_saved[i].signal, &g_saved[i].action, nullptr);
  }
}

void InstallCrashHandler() {
  if (g_installed.exchange(true)) return;
  g_crash_flag.store(false);
  g_pending_stop.store(0);
  g_in_crash_report.store(false);
  UnblockHandledSignals();
  PrepareBacktrace();
  MakeStopWake();
  MakeReportStack();
  GiveSessionThreadAStack();
  g_section.open();

  struct sigaction action {};
  action.sa_sigaction = CrashHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  int count = 0;
  for (int signal : kHandledSignals) {
    // A signal that the process was started to ignore (nohup, trap '' INT) stays ignored: its
    // sender meant it for others, and session end has nothing to put back.
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 && !(inherited.sa_flags & SA_SIGINFO) &&
        inherited.sa_handler == SIG_IGN)
      continue;
    if (sigaction(signal, &action, &g_saved[count].action) == 0) g_saved[count++].signal = signal;
  }
  g_saved_count.store(count, std::memory_order_release);
}

void RemoveCrashHandler() {
  if (!g_installed.load()) return;
  // The previous actions go back first, so that no interrupt in between is taken for a crash.
  RestoreSignalHandlers();
  g_section.close();
  g_saved_count.store(0, std::memory_order_release);
  TakeSessionThreadsStack();
  g_installed.store(false);
}

bool CrashFlagSet() { return g_crash_flag.load(std::memory_order_acquire); }

void ClearCrashFlag() { g_crash_flag.store(false, std::memory_order_release); }

bool HandlePendingStopSignal() {
  if (g_pending_stop.load(std::memory_order_relaxed) == 0) return false;
  const int signal = g_pending_stop.exchange(0, std::memory_order_acq_rel);
  const SignalRow* row = FindSignalRow(signal);
  if (!row) return false;
  KiMsgWarning("signal caught: %s -- %s", row->name, row->text);
  RequestRenderStop(StopRequest::kAbort, StopCause::kSignal);
  return true;
}

bool AwaitInputOrStop(int fd) {
  const int wake = g_stop_wake_read.load(std::memory_order_acquire);
  for (;;) {
    // The handler sets the flag before it writes: a stop is either seen here or wakes the poll.
    if (CrashFlagSet()) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return true;  // a failure is the read's to report
    if (CrashFlagSet()) return false;          // the byte stays, for other waiters
    DrainStopWake(wake);
  }
}

bool RenderStopping() {
  HandlePendingStopSignal();
  return RenderAborted();
}

WorkerPixel& WorkerPixelRecord(int worker) { return g_worker_pixels[worker]; }

}  // namespace kivrel
