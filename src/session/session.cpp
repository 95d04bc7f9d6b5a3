// Session begin and end. The order of the steps matters: the log exists before anything can
// complain, the scheduler runs before any node job could be queued, and at the end the
// universe goes first, so that no render or query starts while it is torn down.
#include "session/session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "context/render_context.h"
#include "core/call_gate.h"
#include "core/crash.h"
#include "core/load_time.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/scheduler.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "core/version.h"
#include "core/work_scheduler.h"
#include "ki/metadata.h"
#include "ki/msg.h"
#include "ki/thread.h"
#include "ksf/parser.h"
#include "procedural/ksf_file_cache.h"
#include "render/render_setup.h"
#include "render/setup_services.h"
#include "scene/library_registry.h"
#include "scene/node_entry.h"
#include "scene/override.h"
#include "scene/universe.h"
#include "scene/universe_queries.h"
#include "session/builtin_types.h"
#include "session/plugins.h"
#include "session/stats_report.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

void WriteLogHeader() {
  const time_t now = time(nullptr);
  char when[64] = "";
  ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  LogHeaderLine("log started %s", when);
  LogHeaderLine("%s", VersionBanner());
  if (*HostApplicationName()) LogHeaderLine("host application: %s", HostApplicationName());
  const char* host = getenv("HOSTNAME");
  LogHeaderLine("running on %.255s, pid=%u", host ? host : "", unsigned(getpid()));
  LogHeaderLine(" %s", DescribeMachine().c_str());
  LogHeaderLine(" %s", DescribeSystem().c_str());
  LogHeaderLine(" ");
}

// The directory of the module that holds this code, with its trailing '/'; empty when the
// dynamic loader cannot name it.
std::string LibraryDirectory() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) || !info.dli_fname) return {};
  std::string path(info.dli_fname, strnlen(info.dli_fname, 1023));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

RenderState* CreateRenderState() {
  auto* render = new RenderState;
  KiCritSecInit(&render->abort_lock);
  return render;
}

void DestroyRenderState(RenderState* render) {
  KiCritSecClose(&render->abort_lock);
  delete render;
}

void SetUniverseActive(Runtime& rt, bool active) {
  std::lock_guard<SpinLock> hold(rt.render_lock);
  rt.universe_active = active;
}

}  // namespace

Session& TheSession() {
  static Session session;
  return session;
}

namespace {

// The steps of begin after the log exists; false when the scheduler cannot run or memory ran
// out on the way. Throws when memory runs out, with whatever it made left for CloseSession.
bool OpenSession(Runtime& rt) {
  // A step that could not allocate logged it and went on without what it lacked: a node type
  // short of a parameter, a list without an entry. The steps after it, and the session, would
  // read what is missing.
  const uint64_t allocation_failures = AllocationFailuresOnThisThread();
  const auto ran_out = [&] { return AllocationFailuresOnThisThread() != allocation_failures; };
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  if (!TheScheduler().start()) return false;
  NodeEntryTableCreate();
  CreateLibraryRegistries();
  rt.active.store(true);
  InstallBuiltinNodeTypes();
  if (ran_out()) return false;

  // The library's own metadata lies beside it; none ships, so a missing file says nothing.
  TheSession().library_dir = LibraryDirectory();
  if (!TheSession().library_dir.empty())
    KiMetaDataLoadFile((TheSession().library_dir + "kivrel.mtd").c_str());
  Universe* universe = UniverseCreate();
  SetTheUniverse(universe);
  if (!universe || ran_out()) return false;
  SetNodeTextParser(KsfApplyText);
  SetStatisticsReport(PrintStatistics);
  rt.render = CreateRenderState();
  SetTheRenderContext(RenderContextCreate(universe, rt.render));
  CreateKsfFileCache();
  CreateRootAndDefaultShader(universe);
  CreateOptionsNode(universe);
  if (ran_out()) return false;
  SetUniverseActive(rt, true);
  KiMsgSetConsoleFlags(0);
  return true;
}

void ReleaseRenderContext(Runtime& rt) {
  if (!rt.render) return;
  if (RenderContext* context = TheRenderContext()) FinishFreeRender(context);
  KiMsgInfo(" ");
  KiMsgInfo("releasing resources");
  KiMsgTab(1);
  RenderContext* context = TheRenderContext();
  SetTheRenderContext(nullptr);
  RenderContextDestroy(context);
  DestroyRenderState(rt.render);
  rt.render = nullptr;
}

// The steps of end from the universe on; each copes with a part that begin never made, so
// that a begin that failed half-way leaves nothing behind either.
void CloseSession(Runtime& rt) {
  SetUniverseActive(rt, false);
  ReleaseRenderContext(rt);
  if (Universe* universe = TheUniverse()) {
    UniverseDestroy(universe);
    SetTheUniverse(nullptr);
  }
  DestroyKsfFileCache();
  ReleaseAllocatorMemory();
  rt.active.store(false);
  TheScheduler().stop();
  NodeEntryTableDestroy();
  UnloadPlugins();

  KiMsgTab(-1);
  KiMsgInfo("Kivrel shutdown");
  LogStateDestroy(rt.log.exchange(nullptr));
  RemoveCrashHandler();
  ReleaseAllAllocatorMemory();
}

}  // namespace

void SessionBegin() {
  Runtime& rt = TheRuntime();
  if (rt.active.load()) return;
  ResetAllThreadStats();
  rt.start_time = WallClockMicros();
  rt.start_memory = GetUsedMemory();
  InstallCrashHandler();

  // Without a log state the messages wait in the backlog, which the next session prints. The
  // header goes there before the state is published, and so do the warnings that describing
  // the machine may raise, in their place among its lines: nothing can deliver the backlog
  // before the host has opened its log file.
  LogState* log = NoThrow("KiBegin()", static_cast<LogState*>(nullptr), [] { return LogStateCreate(); });
  if (log) NoThrow("KiBegin()", [] { WriteLogHeader(); });
  rt.log.store(log);
  if (rt.log.load() && NoThrow("KiBegin()", false, [&] { return OpenSession(rt); })) return;
  // The host sees no session and the reason on the console, which begin had opened for it.
  KiMsgError("KiBegin(): the session could not be started");
  NoThrow("KiBegin()", [&] { CloseSession(rt); });
  rt.active.store(false);
}

void SessionEnd() {
  Runtime& rt = TheRuntime();
  if (!rt.active.load()) return;
  NoThrow("KiEnd()", [] {
    HandlePendingStopSignal();
    FlushPendingTextures();
    // The next session may render files of the same names that changed in between.
    InvalidateAllTextures();
  });
  NoThrow("KiEnd()", [&] { CloseSession(rt); });
  rt.active.store(false);
}

// At process exit a session that is still open ends with the same messages, and the
// statistics blocks go with the process. The handler is registered once the core's load-time
// state exists, so it runs while that state is still alive.
namespace {

void SessionDestroy() {
  // A forked child that exits has none of the threads that the end would join.
  if (TheScheduler().inForkedChild()) return;
  SessionEnd();
  FreeAllThreadStats();
  TheScheduler().destroy();
}

const bool kSessionExitRegistered = [] {
  InitCoreRuntime();
  atexit(SessionDestroy);
  return true;
}();

}  // namespace

// Written straight to the standard error stream: a thread of the parent may have held the
// log's lock when the process forked, and the child would wait on it for ever.
bool RefusedInForkedChild(const char* call) {
  if (!TheScheduler().inForkedChild()) return false;
  char line[320];
  const int n =
      std::snprintf(line, sizeof line,
                    "ERROR   | %s: refused in a child forked from the process of the session, which has "
                    "none of its threads (a forked child may only call exec or _exit)\n",
                    call);
  for (size_t done = 0, size = std::min<size_t>(size_t(std::max(n, 0)), sizeof line - 1); done < size;) {
    const ssize_t wrote = ::write(STDERR_FILENO, line + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += size_t(wrote);
  }
  return true;
}

}  // namespace kivrel

KI_API void KiBegin() {
  if (kivrel::TheRuntime().active.load()) {
    KiMsgWarning("KiBegin() called when session is already started, ignoring");
    return;
  }
  kivrel::SessionBegin();
}

KI_API void KiEnd() {
  if (!kivrel::TheRuntime().active.load()) {
    KiMsgWarning("KiEnd() called when session is not started, ignoring");
    return;
  }
  if (kivrel::RefusedInForkedChild("KiEnd()")) return;
  // Refused during a render, from any thread, and also from inside the render's callback.
  const kivrel::SessionGateHold hold("KiEnd()", kivrel::GateHolder::kSessionEnd);
  if (hold) kivrel::SessionEnd();
}
