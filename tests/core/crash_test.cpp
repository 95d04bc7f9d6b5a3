// The crash handler: real faults in child processes, which must print the report and still
// die by their own signal, and stop signals in this process, which must leave it running.
#include "core/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "core/crash_report.h"
#include "core/run_tool.h"
#include "core/runtime.h"
#include "ki.h"

namespace kivrel {
namespace {

struct ChildResult {
  int status = 0;
  std::string out, err;
  bool killedBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Runs `body` in a child whose nine signals start at their default actions, as in a plain
// host (a sanitizer's own handlers would otherwise take the re-raised signal).
template <class Body>
ChildResult RunInChild(Body body) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    for (int signal : kHandledSignals) ::signal(signal, SIG_DFL);
    body();
    fflush(nullptr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  ChildResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  waitpid(pid, &result.status, 0);
  return result;
}

// The faults, kept out of the sanitizers' sight so that the hardware raises each signal.
#define KI_REAL_FAULT [[gnu::noinline]] __attribute__((no_sanitize_address, no_sanitize_undefined))

volatile int* volatile g_unmapped = reinterpret_cast<int*>(uintptr_t{16});
KI_REAL_FAULT void TouchUnmapped() { *g_unmapped = 1; }

KI_REAL_FAULT void WriteReadOnly() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

volatile int g_zero = 0, g_one = 1;
KI_REAL_FAULT void DivideByZero() { g_zero = g_one / g_zero; }

KI_REAL_FAULT void Trap() { __builtin_trap(); }

// A mapping past the end of its file has no page to read.
KI_REAL_FAULT void ReadPastFileEnd() {
  FILE* file = tmpfile();
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
  g_zero = *static_cast<volatile int*>(page);
}

void Abort() { abort(); }

// Recursion without end, each frame too big to be folded away.
KI_REAL_FAULT unsigned Recurse(unsigned depth) {
  volatile char frame[1024];
  frame[0] = char(depth);
  return depth == ~0u ? 0 : Recurse(depth + 1) + unsigned(frame[0]);
}
void* OverflowTheStack(void*) { return reinterpret_cast<void*>(uintptr_t(Recurse(0))); }

void BeginWithConsoleFlags(int flags) {
  KiBegin();
  KiMsgSetConsoleFlags(flags);
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// "*", the memory line with its three figures, and the closing stars.
bool EndsWithMemoryLine(const std::string& report) {
  const size_t at = report.rfind("\n*\n* memory: ");
  unsigned long vm, rss, faults;
  int end = 0;
  return at != std::string::npos &&
         sscanf(report.c_str() + at, "\n*\n* memory: VM %lu MB, RSS %lu MB, %lu page faults\n****\n%n", &vm,
                &rss, &faults, &end) == 3 &&
         at + size_t(end) == report.size();
}

// "[file:line]" at the end of a backtrace line, the columns padded with blanks.
bool EndsWithSourceLine(const std::string& line, const std::string& file) {
  const size_t open = line.rfind('[');
  const size_t colon = line.rfind(':');
  if (open == std::string::npos || colon == std::string::npos || colon < open || line.back() != ']')
    return false;
  const std::string name = line.substr(open + 1, colon - open - 1);
  const std::string number = line.substr(colon + 1, line.size() - colon - 2);
  return name.substr(0, name.find(' ')) == file && number.find_first_not_of(' ') != std::string::npos &&
         number.find_first_not_of(" 0123456789") == std::string::npos;
}

// Source lines come only from a build with debug information.
bool HasLineTables() {
  std::vector<std::string> sections;
  RunTool({"readelf", "-S", "-W", "/proc/self/exe"}, &sections);
  for (const std::string& section : sections)
    if (section.find(" .debug_line ") != std::string::npos) return true;
  return false;
}

// The lines of the backtrace section, each from its "* " or ">>" up to the line break.
std::vector<std::string> BacktraceLines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report.substr(report.find("* backtrace:\n")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != "*") lines.push_back(line);
  return lines;
}

// The "CRASHED in" line ends with the time since the session began, as h:mm:ss, however long a
// loaded machine took to get there.
bool HeadlineEndsWithElapsedTime(const std::string& report) {
  const size_t line = report.find("* CRASHED in ");
  const size_t end = report.find('\n', line);
  if (line == std::string::npos || end == std::string::npos) return false;
  const std::string head = report.substr(line, end - line);
  const size_t at = head.rfind(" at ");
  if (at == std::string::npos) return false;
  const std::string time = head.substr(at + 4);
  int h = 0, m = 0, s = 0, used = 0;
  return std::sscanf(time.c_str(), "%d:%2d:%2d%n", &h, &m, &s, &used) == 3 && size_t(used) == time.size() &&
         time.size() >= 7 && time[time.size() - 3] == ':' && time[time.size() - 6] == ':';
}

TEST(CrashHandlerTest, FaultInASessionPrintsTheReportAndDiesByItsSignal) {
  const struct {
    const char* name;
    void (*fault)();
    int signal;
    const char* headline;
    const char* signal_line;
  } kCases[] = {
      {"unmapped", TouchUnmapped, SIGSEGV, "* CRASHED in kivrel::(anonymous namespace)::TouchUnmapped at ",
       "* signal caught: SIGSEGV -- Invalid memory reference (address not mapped to object)\n"},
      {"read-only", WriteReadOnly, SIGSEGV, "* CRASHED in kivrel::(anonymous namespace)::WriteReadOnly at ",
       "* signal caught: SIGSEGV -- Invalid memory reference (invalid permissions for mapped object)\n"},
      {"divide", DivideByZero, SIGFPE, "* CRASHED in kivrel::(anonymous namespace)::DivideByZero at ",
       "* signal caught: SIGFPE -- Floating point exception (integer divide by zero)\n"},
      {"trap", Trap, SIGILL, "* CRASHED in kivrel::(anonymous namespace)::Trap at ",
       "* signal caught: SIGILL -- Illegal instruction (illegal operand)\n"},
      {"bus", ReadPastFileEnd, SIGBUS, "* CRASHED in kivrel::(anonymous namespace)::ReadPastFileEnd at ",
       "* signal caught: SIGBUS -- Bus error (bad memory access) (non-existent physical address)\n"},
      {"abort", Abort, SIGABRT, "* FAILED ASSERTION ",
       "* signal caught: SIGABRT -- Abnormal process abort\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ChildResult child = RunInChild([&] {
      BeginWithConsoleFlags(KI_LOG_ERRORS | KI_LOG_BACKTRACE);
      c.fault();
    });
    EXPECT_TRUE(child.killedBy(c.signal)) << "status " << child.status;
    const std::string& report = child.err;
    EXPECT_EQ(report.rfind("\n****\n* Kivrel 4.2.10.0 ", 0), 0u) << report;
    EXPECT_NE(report.find(c.headline), std::string::npos) << report;
    if (c.signal != SIGABRT) {
      EXPECT_TRUE(HeadlineEndsWithElapsedTime(report)) << report;
    }
    EXPECT_NE(report.find(c.signal_line), std::string::npos) << report;
    EXPECT_TRUE(EndsWithMemoryLine(report)) << report;
    EXPECT_EQ(report.find("\033["), std::string::npos) << "colours on a pipe";
    // The error goes to the log as well, which shows errors on the console.
    EXPECT_NE(child.out.find("signal caught: "), std::string::npos);
  }
}

TEST(CrashHandlerTest, BacktraceNamesTheFaultingFrameWithItsSourceLine) {
  const ChildResult child = RunInChild([] {
    BeginWithConsoleFlags(KI_LOG_BACKTRACE);
    TouchUnmapped();
  });
  ASSERT_TRUE(child.killedBy(SIGSEGV));
  const std::vector<std::string> lines = BacktraceLines(child.err);
  ASSERT_GE(lines.size(), 4u) << child.err;
  const bool with_lines = HasLineTables();
  int faulting = 0;
  size_t module_end = std::string::npos;
  for (const std::string& line : lines) {
    if (line.rfind(">>", 0) == 0) {
      ++faulting;
      EXPECT_NE(line.find("kivrel::(anonymous namespace)::TouchUnmapped() "), std::string::npos) << line;
      if (with_lines) {
        EXPECT_TRUE(EndsWithSourceLine(line, "crash_test.cpp")) << line;
      }
    }
    // Module names are padded to one width, so the column after them lines up.
    if (module_end == std::string::npos) module_end = line.find("] ");
    EXPECT_EQ(line.find("] "), module_end) << line;
  }
  EXPECT_EQ(faulting, 1) << child.err;
  const std::string modules = child.err.substr(child.err.find("* loaded modules:\n"));
  EXPECT_EQ(Count(modules, "  libc.so.6\n"), 1) << modules;
}

TEST(CrashHandlerTest, NoReportUnlessTheLogAsksForIt) {
  // The log file's flags start with every bit set, the report's among them.
  const ChildResult quiet = RunInChild([] {
    BeginWithConsoleFlags(KI_LOG_ERRORS);
    KiMsgSetLogFileFlags(KI_LOG_ALL & ~KI_LOG_BACKTRACE);
    TouchUnmapped();
  });
  EXPECT_TRUE(quiet.killedBy(SIGSEGV));
  EXPECT_EQ(quiet.err.find("CRASHED"), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.out.find("signal caught: SIGSEGV -- Invalid memory reference"), std::string::npos)
      << quiet.out;

  // Before a session is fully open there are no flags to ask, and the report always prints.
  const ChildResult early = RunInChild([] {
    InstallCrashHandler();
    TouchUnmapped();
  });
  EXPECT_TRUE(early.killedBy(SIGSEGV));
  EXPECT_NE(early.err.find("address not mapped to object"), std::string::npos) << early.err;
  // No session time outside a session.
  EXPECT_NE(early.err.find("* CRASHED in kivrel::(anonymous namespace)::TouchUnmapped \n"), std::string::npos)
      << early.err;
}

TEST(CrashHandlerTest, TwoThreadsCrashingTogetherGiveOneReport) {
  const ChildResult child = RunInChild([] {
    BeginWithConsoleFlags(KI_LOG_BACKTRACE);
    std::thread other(TouchUnmapped);
    TouchUnmapped();
    other.join();
  });
  EXPECT_TRUE(child.killedBy(SIGSEGV));
  EXPECT_EQ(Count(child.err, "* CRASHED"), 1) << child.err;
  EXPECT_EQ(child.err.find("quitting"), std::string::npos) << child.err;
}

// A host's runtime may give each of its threads a signal stack of a few pages, far less than a
// report takes; a guard page below it turns an overrun into a silent death instead of a write
// into whatever lies there.
void CrashOnASmallSignalStack() {
  constexpr size_t kGuard = 4096, kSize = 16 * 1024;
  auto* memory = static_cast<char*>(
      mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(mprotect(memory, kGuard, PROT_NONE), 0);
  stack_t stack{};
  stack.ss_sp = memory + kGuard;
  stack.ss_size = kSize;
  ASSERT_EQ(sigaltstack(&stack, nullptr), 0);
  TouchUnmapped();
}

TEST(CrashHandlerTest, AHostThreadOnASmallSignalStackStillPrintsTheReport) {
  const ChildResult child = RunInChild([] {
    BeginWithConsoleFlags(KI_LOG_ERRORS | KI_LOG_BACKTRACE);
    std::thread host(CrashOnASmallSignalStack);
    host.join();
  });
  EXPECT_TRUE(child.killedBy(SIGSEGV)) << "status " << child.status;
  EXPECT_EQ(Count(child.err, "* CRASHED in kivrel::(anonymous namespace)::TouchUnmapped"), 1) << child.err;
  EXPECT_TRUE(EndsWithMemoryLine(child.err)) << child.err;
}

TEST(CrashHandlerTest, AStackOverflowOnALibraryThreadStillPrintsTheReport) {
  const ChildResult child = RunInChild([] {
    BeginWithConsoleFlags(KI_LOG_ERRORS | KI_LOG_BACKTRACE);
    KiThreadWait(KiThreadCreate(OverflowTheStack, nullptr));
  });
  EXPECT_TRUE(child.killedBy(SIGSEGV)) << "status " << child.status;
  EXPECT_NE(child.err.find("* signal caught: SIGSEGV -- Invalid memory reference"), std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("* CRASHED in kivrel::(anonymous namespace)::Recurse"), std::string::npos)
      << child.err;
}

bool Ignored(int signal) {
  struct sigaction now;
  return sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

// A session keeps an inherited "ignore", so a test run started with one (a background job of a
// script) gives the signals their default first.
void UnignoreHandledSignals() {
  for (int signal : kHandledSignals)
    if (Ignored(signal)) ::signal(signal, SIG_DFL);
}

// Stop signals arrive in this very process: it must go on running.
class StopSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnignoreHandledSignals();
    KiBegin();
  }
  void TearDown() override {
    RenderState& render = *TheRuntime().render;
    render.state.store(0);
    render.abort_flag.store(0);
    KiEnd();
  }
};

TEST_F(StopSignalTest, InterruptAndTerminationOnlyNoteThemselves) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    EXPECT_FALSE(CrashFlagSet());
    ASSERT_EQ(raise(signal), 0);
    EXPECT_TRUE(CrashFlagSet());
    EXPECT_TRUE(HandlePendingStopSignal());
    EXPECT_FALSE(HandlePendingStopSignal()) << "one signal, one warning";
    EXPECT_TRUE(CrashFlagSet()) << "the flag waits for the load or render that it stops";
    ClearCrashFlag();
  }
  // Without a render there is nothing to stop.
  EXPECT_EQ(TheRuntime().render->abort_flag.load(), 0);
}

TEST_F(StopSignalTest, PendingInterruptStopsTheRunningRenderAsAnAbort) {
  RenderState& render = *TheRuntime().render;
  render.state.store(6);
  raise(SIGINT);
  EXPECT_EQ(render.abort_flag.load(), 0) << "the handler itself takes no render lock";
  EXPECT_TRUE(KiRendering());
  EXPECT_TRUE(HandlePendingStopSignal());
  EXPECT_EQ(render.abort_flag.load(), int(StopRequest::kAbort));
}

TEST_F(StopSignalTest, NextSessionStartsWithTheFlagClear) {
  raise(SIGTERM);
  ASSERT_TRUE(CrashFlagSet());
  KiEnd();
  KiBegin();
  EXPECT_FALSE(CrashFlagSet());
  EXPECT_FALSE(HandlePendingStopSignal()) << "a signal of the last session is not carried over";
}

TEST(StopSignalWarningTest, WarningIsLoggedByOrdinaryCodeNotByTheHandler) {
  const ChildResult child = RunInChild([] {
    BeginWithConsoleFlags(KI_LOG_WARNINGS);
    raise(SIGINT);
    printf("after the signal\n");
    fflush(stdout);
    HandlePendingStopSignal();
    KiEnd();
  });
  EXPECT_TRUE(WIFEXITED(child.status)) << child.status;
  const size_t marker = child.out.find("after the signal");
  const size_t warning = child.out.find("signal caught: SIGINT -- Interrupt from keyboard");
  ASSERT_NE(warning, std::string::npos) << child.out;
  EXPECT_LT(marker, warning) << child.out;
}

// nohup and trap '' INT: a signal that the process was started to ignore stays ignored during
// the session and after it, while the others are caught.
TEST(CrashHandlerTest, InheritedIgnoredSignalsStayIgnored) {
  const ChildResult child = RunInChild([] {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    KiBegin();
    raise(SIGHUP);
    raise(SIGINT);
    struct sigaction term;
    sigaction(SIGTERM, nullptr, &term);
    printf("during %d %d, flag %d, term caught %d\n", Ignored(SIGHUP), Ignored(SIGINT), CrashFlagSet(),
           (term.sa_flags & SA_SIGINFO) != 0);
    KiEnd();
    printf("after %d %d\n", Ignored(SIGHUP), Ignored(SIGINT));
  });
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status << child.err;
  EXPECT_NE(child.out.find("during 1 1, flag 0, term caught 1\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("after 1 1\n"), std::string::npos) << child.out;
}

// The C library adds its own restorer flag to every action it installs.
bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  constexpr int kRestorer = 0x04000000;
  if ((a.sa_flags & ~kRestorer) != (b.sa_flags & ~kRestorer)) return false;
  if (reinterpret_cast<void*>(a.sa_sigaction) != reinterpret_cast<void*>(b.sa_sigaction)) return false;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
  return true;
}

void HostHandler(int) {}

TEST(CrashHandlerTest, SessionPutsTheNineActionsBack) {
  UnignoreHandledSignals();
  struct sigaction host {};
  host.sa_handler = HostHandler;
  host.sa_flags = SA_RESTART;
  sigemptyset(&host.sa_mask);
  sigaddset(&host.sa_mask, SIGUSR1);
  struct sigaction saved_hup;
  ASSERT_EQ(sigaction(SIGHUP, &host, &saved_hup), 0);

  struct sigaction before[kHandledSignalCount];
  for (int i = 0; i < kHandledSignalCount; ++i) sigaction(kHandledSignals[i], nullptr, &before[i]);
  for (int round = 0; round < 2; ++round) {
    KiBegin();
    InstallCrashHandler();  // a second install must not save its own handler
    for (int i = 0; i < kHandledSignalCount; ++i) {
      struct sigaction now;
      sigaction(kHandledSignals[i], nullptr, &now);
      EXPECT_TRUE(now.sa_flags & SA_SIGINFO) << kHandledSignals[i];
      EXPECT_FALSE(SameAction(now, before[i])) << kHandledSignals[i];
    }
    KiEnd();
    for (int i = 0; i < kHandledSignalCount; ++i) {
      struct sigaction now;
      sigaction(kHandledSignals[i], nullptr, &now);
      EXPECT_TRUE(SameAction(now, before[i])) << kHandledSignals[i];
    }
  }
  sigaction(SIGHUP, &saved_hup, nullptr);
}

// A handler that the host installs during a session stays when the session ends; the other
// signals get back what they had before it.
TEST(CrashHandlerTest, SessionEndLeavesAHandlerTheHostInstalledSince) {
  UnignoreHandledSignals();
  struct sigaction before_term, saved_int;
  sigaction(SIGTERM, nullptr, &before_term);
  sigaction(SIGINT, nullptr, &saved_int);
  KiBegin();
  struct sigaction host {};
  host.sa_handler = HostHandler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &host, nullptr), 0);
  KiEnd();
  struct sigaction now_int, now_term;
  sigaction(SIGINT, nullptr, &now_int);
  sigaction(SIGTERM, nullptr, &now_term);
  EXPECT_TRUE(SameAction(now_int, host));
  EXPECT_TRUE(SameAction(now_term, before_term));
  sigaction(SIGINT, &saved_int, nullptr);
}

}  // namespace
}  // namespace kivrel
