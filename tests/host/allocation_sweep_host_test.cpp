// A host whose malloc family fails one chosen allocation, the N-th from KiBegin on, over a
// session that opens, loads a small scene, renders it into the host's display callback and
// closes. Each N runs in a child process, so that a crash, a hang or an abort at exit is seen
// for what it is. Whatever fails, the child must not crash or hang, the display callback must
// get the host's own data, and a later KiBegin, with memory back, must open a session that
// renders.
//
// The sweep takes every STRIDE-th N (the environment's KI_SWEEP_STRIDE, default 10) from an
// offset of its own, so that runs of the test together reach every allocation site;
// `allocation_sweep_host_test N` runs that one N in this process, with the log on the console.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ki.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// The allocation that fails (0: none) and how many have been made since the count began.
std::atomic<long> g_fail_at{0};
std::atomic<long> g_made{-1};

bool Fails() {
  if (g_made.load(std::memory_order_relaxed) < 0) return false;
  return g_made.fetch_add(1, std::memory_order_relaxed) + 1 == g_fail_at.load(std::memory_order_relaxed);
}

// Out of line, so that a debugger can stop at the failure.
__attribute__((noinline)) void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

// The whole family, visible to every module of the process.
#pragma GCC visibility push(default)
extern "C" {
void* malloc(size_t size) { return Fails() ? Refused() : __libc_malloc(size); }
void free(void* block) { __libc_free(block); }
void* calloc(size_t n, size_t size) { return Fails() ? Refused() : __libc_calloc(n, size); }
void* realloc(void* block, size_t size) {
  return size != 0 && Fails() ? Refused() : __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  return Fails() ? Refused() : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** block, size_t alignment, size_t size) {
  void* b = memalign(alignment, size);
  if (!b) return ENOMEM;
  *block = b;
  return 0;
}
void* valloc(size_t size) { return memalign(size_t(getpagesize()), size); }
void* pvalloc(size_t size) {
  const size_t page = size_t(getpagesize());
  return memalign(page, (size + page - 1) / page * page);
}
// The C library's own: the library exports one of its own allocator too.
size_t malloc_usable_size(void* block) {
  using Usable = size_t (*)(void*);
  static const Usable usable = [] {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? reinterpret_cast<Usable>(dlsym(libc, "malloc_usable_size")) : nullptr;
  }();
  return usable && block ? usable(block) : 0;
}
}
#pragma GCC visibility pop

namespace {

constexpr int kWidth = 16, kHeight = 8;
int g_host_data;
std::atomic<bool> g_wrong_data{false};

void Bucket(int, int, int, int, void*, void* data) {
  if (data != &g_host_data) g_wrong_data = true;
}

const char kScene[] =
    "options { xres 16 yres 8 threads 2 AA_samples 1 camera cam outputs \"RGBA RGBA box out\" }\n"
    "persp_camera { name cam position 0 0 5 }\n"
    "box_filter { name box }\n"
    "point_light { position 0 3 4 intensity 20 }\n"
    "lambert { name grey }\n"
    "sphere { radius 1 shader grey }\n";

char g_scene_file[64];
char* g_self;

// The scene of the file, and the display driver that only the host can make.
bool Scene() {
  if (KiKSFLoad(g_scene_file, KI_NODE_ALL) != 0) return false;
  KtNode* display = KiNode("driver_display");
  if (!display) return false;
  KiNodeSetStr(display, "name", "out");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&Bucket));
  KiNodeSetPtr(display, "callback_data", &g_host_data);
  return true;
}

// One session with allocation fail_at failing; the number of allocations it made.
long Session(long fail_at) {
  g_fail_at = fail_at;
  g_made = 0;
  KiBegin();
  if (KiUniverseIsActive()) {
    KiMsgSetConsoleFlags(0);
    if (Scene()) KiRender(KI_RENDER_MODE_IMAGE);
    KiEnd();
  }
  const long made = g_made.exchange(-1);
  g_fail_at = 0;
  return made;
}

// With memory back, a session opens whole and renders.
bool Retried() {
  KiBegin();
  if (!KiUniverseIsActive()) {
    std::fprintf(stderr, "KiBegin opened no session after the failed one\n");
    return false;
  }
  KiMsgSetConsoleFlags(0);
  const int result = Scene() ? KiRender(KI_RENDER_MODE_IMAGE) : KI_ERROR;
  KiEnd();
  if (result != KI_SUCCESS) std::fprintf(stderr, "the later session's render gave %d\n", result);
  return result == KI_SUCCESS;
}

// The child: one session with allocation fail_at failing, then one with memory back.
int Child(long fail_at, const char* count_file) {
  const long made = Session(fail_at);
  if (count_file && *count_file) {
    if (FILE* f = std::fopen(count_file, "w")) {
      std::fprintf(f, "%ld\n", made);
      std::fclose(f);
    }
  }
  const bool retried = Retried();
  if (g_wrong_data) std::fprintf(stderr, "the display callback got data that is not the host's\n");
  return retried && !g_wrong_data ? 0 : 1;
}

struct Run {
  pid_t pid;
  long n;
  timespec start;
};

double Since(const timespec& t) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec - t.tv_sec) + 1e-9 * double(now.tv_nsec - t.tv_nsec);
}

// Starts this program again for fail_at, as a child of its own: a process forked from this one
// would inherit the state of threads that the loaded libraries started and it does not have.
// The child reads the sweep's scene file; a count file, when given, receives how many
// allocations the child's session made.
pid_t Start(long fail_at, const char* count_file) {
  char n[32];
  std::snprintf(n, sizeof n, "%ld", fail_at);
  char* const argv[] = {g_self, n, g_scene_file, const_cast<char*>(count_file ? count_file : ""), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, g_self, &quiet, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

// What became of a child: empty when it passed.
const char* Outcome(int status) {
  static char text[64];
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return nullptr;
    std::snprintf(text, sizeof text, "exit %d", WEXITSTATUS(status));
  } else {
    std::snprintf(text, sizeof text, "signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
  return text;
}

constexpr int kJobs = 4;
constexpr double kHangSeconds = 30;

int Sweep(long total, long stride, long offset) {
  std::vector<Run> running;
  int faults = 0, runs = 0;
  long next = 1 + offset;
  while (next <= total || !running.empty()) {
    while (next <= total && int(running.size()) < kJobs) {
      Run run{Start(next, nullptr), next, {}};
      clock_gettime(CLOCK_MONOTONIC, &run.start);
      if (run.pid > 0) running.push_back(run);
      next += stride;
      ++runs;
    }
    for (size_t i = 0; i < running.size();) {
      int status = 0;
      const pid_t done = waitpid(running[i].pid, &status, WNOHANG);
      const char* outcome = nullptr;
      if (done == 0 && Since(running[i].start) > kHangSeconds) {
        kill(running[i].pid, SIGKILL);
        waitpid(running[i].pid, &status, 0);
        outcome = "hang";
      } else if (done == running[i].pid) {
        outcome = Outcome(status);
      } else {
        ++i;
        continue;
      }
      if (outcome) {
        std::fprintf(stderr, "allocation %ld failing: %s\n", running[i].n, outcome);
        ++faults;
      }
      running.erase(running.begin() + long(i));
    }
    usleep(2000);
  }
  std::printf("%d of %d single failures over %ld allocations went wrong\n", faults, runs, total);
  return faults;
}

long EnvLong(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// The allocations of a session in which none fails.
long CountAllocations() {
  char count_file[64];
  std::snprintf(count_file, sizeof count_file, "/tmp/ki_allocation_sweep_%d.count", int(getpid()));
  int status = 0;
  const pid_t pid = Start(0, count_file);
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  long total = -1;
  if (const char* outcome = Outcome(status)) {
    std::fprintf(stderr, "the session without failures went wrong: %s\n", outcome);
  } else if (FILE* f = std::fopen(count_file, "r")) {
    if (std::fscanf(f, "%ld", &total) != 1) total = -1;
    std::fclose(f);
  }
  std::remove(count_file);
  return total;
}

bool WriteScene() {
  std::snprintf(g_scene_file, sizeof g_scene_file, "/tmp/ki_allocation_sweep_%d.ksf", int(getpid()));
  FILE* f = std::fopen(g_scene_file, "w");
  if (!f) return false;
  const bool written = std::fputs(kScene, f) >= 0;
  return std::fclose(f) == 0 && written;
}

}  // namespace

// `N SCENE [COUNT_FILE]` is a child of the sweep; `N` alone runs that child here, with its log.
int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc >= 3) {
    std::snprintf(g_scene_file, sizeof g_scene_file, "%s", argv[2]);
    return Child(std::strtol(argv[1], nullptr, 10), argc >= 4 ? argv[3] : nullptr);
  }
  if (!WriteScene()) return 1;
  int result = 1;
  if (argc == 2) {
    result = Child(std::strtol(argv[1], nullptr, 10), nullptr);
  } else if (const long total = CountAllocations(); total > 0) {
    const long stride = std::max(EnvLong("KI_SWEEP_STRIDE", 10), 1L);
    result = Sweep(total, stride, long(getpid()) % stride) == 0 ? 0 : 1;
  }
  std::remove(g_scene_file);
  return result;
}
