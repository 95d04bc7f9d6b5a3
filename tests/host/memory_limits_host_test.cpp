// A host that renders a sphere in children limited in address space, from a budget too small
// to begin a session up to one in which the render succeeds. At every limit the child must end
// by itself, without a signal and within a minute, and whenever it fails the library must have
// said why on the console.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ki.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kStep = 8 * kMiB;
constexpr size_t kMaxBudget = 1024 * kMiB;
constexpr auto kTimeLimit = std::chrono::seconds(60);

enum ChildResult { kRendered = 0, kNoSession = 2, kRenderFailed = 3 };

size_t VirtualSize() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

void DropBucket(int, int, int, int, void* buffer, void*) { KiFree(buffer); }

void BuildScene() {
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetStr(camera, "name", "cam");
  KiNodeSetPnt(camera, "position", 0, 0, 5);
  KiNode("sphere");
  KiNodeSetPnt(KiNode("point_light"), "position", 0, 3, 3);
  KiNodeSetStr(KiNode("gaussian_filter"), "name", "filter");
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", "display");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&DropBucket));
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetPtr(options, "camera", camera);
  KiNodeSetInt(options, "xres", 32);
  KiNodeSetInt(options, "yres", 32);
  KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA filter display"));
}

[[noreturn]] void Child(size_t limit) {
  const rlimit r{limit, limit};
  if (setrlimit(RLIMIT_AS, &r) != 0) _exit(1);
  KiBegin();
  if (!KiUniverseIsActive()) {
    std::fprintf(stderr, "host: no session\n");
    _exit(kNoSession);
  }
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  BuildScene();
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  std::fprintf(stderr, "host: render result %d\n", result);
  KiEnd();
  _exit(result == KI_SUCCESS ? kRendered : kRenderFailed);
}

struct Outcome {
  bool ended = false;  // by itself, in time
  int status = 0;
  std::string text;  // what the child wrote, the library's console included
};

// Reads the child's output while it runs, so that a full pipe can never stall it.
Outcome RunChild(size_t limit) {
  Outcome out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    Child(limit);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  bool open = true;
  while (std::chrono::steady_clock::now() < deadline) {
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) out.text.append(buffer, size_t(n));
        open = n > 0;
      }
    } else {
      usleep(10000);
    }
    if (pid > 0 && waitpid(pid, &out.status, WNOHANG) == pid) {
      out.ended = true;
      break;
    }
  }
  if (!out.ended && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &out.status, 0);
  }
  close(fds[0]);
  return out;
}

// A failed child says so itself and the library says why, as an error.
bool Explained(const Outcome& o) {
  return o.text.find("host: ") != std::string::npos && o.text.find("ERROR") != std::string::npos;
}

}  // namespace

int main() {
  const size_t base = VirtualSize();
  if (base == 0) return 1;
  int faults = 0, failures = 0;
  bool rendered = false;
  for (size_t budget = 0; budget <= kMaxBudget && !rendered; budget += kStep) {
    const Outcome o = RunChild(base + budget);
    const int code = WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
    const char* fault = !o.ended                                      ? "did not end within the time limit"
                        : !WIFEXITED(o.status)                        ? "ended by a signal"
                        : code == kRendered                           ? nullptr
                        : code != kNoSession && code != kRenderFailed ? "ended with an unexpected status"
                        : !Explained(o)                               ? "failed without a message"
                                                                      : nullptr;
    if (code == kRendered) rendered = true;
    if (code == kNoSession || code == kRenderFailed) ++failures;
    if (!fault) continue;
    ++faults;
    std::fprintf(stderr, "%zu MiB above the host's %zu MiB: the child %s (status %d)\n%s\n", budget / kMiB,
                 base / kMiB, fault, o.status, o.text.c_str());
  }
  std::printf("%d limits failed cleanly before one rendered; %d faults\n", failures, faults);
  return faults == 0 && rendered && failures > 0 ? 0 : 1;
}
