// A host that renders a small scene into an EXR file under a limit of processes (RLIMIT_NPROC)
// from 6 to 40, each in a fresh process of an unprivileged user, where the limit counts every
// thread. Short of threads, whichever thread could not be made, the render must fail with
// KI_ERROR and a line that says so; it must never end by a signal or wait for ever. (At 4 or
// fewer, a logging library that the image library brings ends the process before main.)
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ki.h"

namespace {

// Started as root, the children run as a user of their own, whose threads no other test's count
// against the limit, in the group "nogroup".
constexpr uid_t kUser = 65533;
constexpr gid_t kGroup = 65534;
constexpr int kFirstLimit = 6, kLastLimit = 40;
constexpr int kSkipped = 77;
constexpr auto kTimeLimit = std::chrono::seconds(60);

const char* const kScene = R"(
options { xres 96 yres 96 AA_samples 2 camera cam outputs 1 1 STRING "RGBA RGBA filter exr" }
persp_camera { name cam position 0 0 4 }
gaussian_filter { name filter }
point_light { position 2 3 4 intensity 40 }
sphere { radius 1.2 }
driver_exr { name exr filename "scan.exr" }
)";

// The child, after exec under the limit: renders the scene in the folder and says how it went.
int Render(const char* folder) {
  if (chdir(folder) != 0) return 1;
  KiBegin();
  if (!KiUniverseIsActive()) {
    std::fprintf(stderr, "host: no session\n");
    return 2;
  }
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  if (KiKSFLoad("scene.ksf", KI_NODE_ALL) != 0) {
    KiEnd();
    return 3;
  }
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  std::fprintf(stderr, "host: render result %d\n", result);
  KiEnd();
  return result == KI_SUCCESS ? 0 : result == KI_ERROR ? 4 : 5;
}

// The threads that the user already runs, which the limit counts too.
int ThreadsOf(uid_t uid) {
  int threads = 0;
  std::error_code e;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", e)) {
    std::ifstream status(entry.path() / "status");
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
      if (mine && line.rfind("Threads:", 0) == 0) threads += std::atoi(line.c_str() + 8);
    }
  }
  return threads;
}

struct Run {
  std::string text;
  int status = 0;
  bool ended = false;  // by itself, in time
};

// Drops to the unprivileged user when run as root (the limit does not bind root), sets the
// limit and runs this program again as the child.
Run RunUnder(int limit, const std::string& self, const std::string& folder) {
  Run r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (geteuid() == 0 && (setgroups(1, &kGroup) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0))
      _exit(kSkipped);
    const rlimit l{rlim_t(limit), rlim_t(limit)};
    if (setrlimit(RLIMIT_NPROC, &l) != 0) _exit(kSkipped);
    execl(self.c_str(), self.c_str(), "child", folder.c_str(), static_cast<char*>(nullptr));
    _exit(kSkipped);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      r.text.append(buffer, size_t(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  r.ended = std::chrono::steady_clock::now() <= deadline;
  waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "child") == 0) return Render(argv[2]);

  std::error_code e;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", e).string();
  char pattern[] = "/tmp/ki_thread_limit_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (e || !made) return 1;
  const std::string folder = made;
  {
    std::ofstream scene(folder + "/scene.ksf");
    scene << kScene;
  }
  // The child's user writes the image into the folder and reads the scene.
  chmod(made, 01777);
  chmod((folder + "/scene.ksf").c_str(), 0644);
  const uid_t uid = geteuid() == 0 ? kUser : geteuid();

  int faults = 0, failed = 0, rendered = 0;
  for (int limit = kFirstLimit; limit <= kLastLimit; ++limit) {
    const Run r = RunUnder(limit + ThreadsOf(uid), self, folder);
    const int code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    if (code == kSkipped) {
      std::printf("skipped: no process of user %u limited in processes could be made here\n", unsigned(uid));
      std::filesystem::remove_all(folder, e);
      return kSkipped;
    }
    const char* fault = nullptr;
    if (!r.ended)
      fault = "did not end within 60 seconds";
    else if (!WIFEXITED(r.status))
      fault = "ended by a signal";
    else if (code == 5)
      fault = "failed with a result other than KI_ERROR";
    else if (code != 0 && code != 4)
      fault = "ended with an unexpected status";
    else if (code == 4 &&
             (r.text.find("ERROR") == std::string::npos || r.text.find("thread") == std::string::npos))
      fault = "failed without saying that a thread could not be made";
    if (fault) {
      ++faults;
      std::fprintf(stderr, "limit %d: %s:\n%s\n", limit, fault, r.text.c_str());
    } else {
      ++(code == 0 ? rendered : failed);
    }
  }
  std::printf("limits %d to %d above the user's threads: %d rendered, %d failed as they should, %d faults\n",
              kFirstLimit, kLastLimit, rendered, failed, faults);
  std::filesystem::remove_all(folder, e);
  return faults == 0 ? 0 : 1;
}
