// A host that renders textured spheres on a textured floor into five image files at once, in
// children limited in address space from 480 MiB to 1.1 GiB in steps of 12 MiB. Under such
// limits the texture cache runs out of memory in the middle of its reads; at every limit the
// child must still end by itself, without a signal and within 40 seconds, and whenever it
// fails the library must have said why.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ki.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kFirstLimit = 480 * kMiB, kLastLimit = 1100 * kMiB, kStep = 12 * kMiB;
constexpr auto kTimeLimit = std::chrono::seconds(40);
constexpr size_t kAtOnce = 4;  // children running side by side

enum ChildResult { kRendered = 0, kNoSession = 2, kRenderFailed = 3, kNoScene = 4 };

// The textures: one untiled file of each kind, made by the library's own drivers.
const char* const kTextureScene = R"(
options { xres 256 yres 256 camera cam
  outputs 3 1 STRING "RGBA RGBA filter png" "RGBA RGBA filter exr" "RGBA RGBA filter tiff" }
persp_camera { name cam position 0 0 4 }
gaussian_filter { name filter }
point_light { position 2 3 4 intensity 40 }
sphere { radius 1.2 }
driver_png { name png filename "tex.png" }
driver_exr { name exr filename "tex.exr" }
driver_tiff { name tiff filename "tex.tif" }
)";

std::string TexturedScene(const std::string& dir) {
  const std::string t = dir + "/tex.";
  return R"(
options { xres 320 yres 320 AA_samples 2 camera cam
  outputs 6 1 STRING "RGBA RGBA filter exr" "RGBA RGBA filter png" "RGBA RGBA filter tiff"
    "RGBA RGBA filter jpeg" "RGBA RGBA filter deep" "Z FLOAT filter deep" }
persp_camera { name cam position 0 1.5 6 look_at 0 0.5 0 fov 50 }
gaussian_filter { name filter width 2 }
point_light { position 2 5 4 intensity 60 }
image { name tpng filename ")" +
         t + R"(png" }
image { name texr filename ")" +
         t + R"(exr" }
image { name ttif filename ")" +
         t + R"(tif" }
lambert { name lpng Kd_color tpng }
lambert { name lexr Kd_color texr }
lambert { name ltif Kd_color ttif }
plane { point 0 0 0 normal 0 1 0 shader ltif }
sphere { center -1.2 0.7 0 radius 0.7 shader lpng }
sphere { center 0.3 0.6 0.3 radius 0.6 shader lexr }
sphere { center 1.5 0.5 -0.5 radius 0.5 shader ltif }
driver_exr { name exr filename "out.exr" }
driver_png { name png filename "out.png" }
driver_tiff { name tiff filename "out.tif" }
driver_jpeg { name jpeg filename "out.jpg" }
driver_deepexr { name deep filename "deep.exr" }
)";
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// Renders the scene file in the folder, under the limit when there is one.
[[noreturn]] void Child(const std::string& folder, const std::string& scene, size_t limit) {
  if (chdir(folder.c_str()) != 0) _exit(1);
  const rlimit r{limit, limit};
  if (limit && setrlimit(RLIMIT_AS, &r) != 0) _exit(1);
  KiBegin();
  if (!KiUniverseIsActive()) {
    std::fprintf(stderr, "host: no session\n");
    _exit(kNoSession);
  }
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  if (KiKSFLoad(scene.c_str(), KI_NODE_ALL) != 0) {
    std::fprintf(stderr, "host: the scene did not load\n");
    KiEnd();
    _exit(kNoScene);
  }
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  std::fprintf(stderr, "host: render result %d\n", result);
  KiEnd();
  _exit(result == KI_SUCCESS ? kRendered : kRenderFailed);
}

struct Running {
  size_t limit = 0;
  pid_t pid = -1;
  int fd = -1;  // the child's output, read while it runs so that a full pipe never stalls it
  std::chrono::steady_clock::time_point deadline;
  std::string text;
  int status = 0;
  bool ended = false;  // by itself, in time
};

bool Start(Running& r, const std::string& folder, const std::string& scene) {
  int fds[2];
  if (mkdir(folder.c_str(), 0755) != 0 || pipe(fds) != 0) return false;
  std::fflush(nullptr);
  r.pid = fork();
  if (r.pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    Child(folder, scene, r.limit);
  }
  close(fds[1]);
  r.fd = fds[0];
  r.deadline = std::chrono::steady_clock::now() + kTimeLimit;
  return r.pid > 0;
}

// Reads and reaps until the child ends or its time is up; true when it is done with.
bool Poll(Running& r) {
  if (r.fd >= 0) {
    pollfd p{r.fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t n = read(r.fd, buffer, sizeof buffer);
      if (n > 0) r.text.append(buffer, size_t(n));
      if (n <= 0) close(r.fd), r.fd = -1;
    }
  }
  if (waitpid(r.pid, &r.status, WNOHANG) == r.pid) {
    r.ended = true;
  } else if (std::chrono::steady_clock::now() > r.deadline) {
    kill(r.pid, SIGKILL);
    waitpid(r.pid, &r.status, 0);
  } else {
    return false;
  }
  if (r.fd >= 0) close(r.fd), r.fd = -1;
  return true;
}

const char* FaultOf(const Running& r) {
  const int code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  if (!r.ended) return "did not end within 40 seconds";
  if (!WIFEXITED(r.status)) return "ended by a signal";
  if (code == kRendered) return nullptr;
  if (code != kNoSession && code != kRenderFailed) return "ended with an unexpected status";
  if (r.text.find("host: ") == std::string::npos || r.text.find("ERROR") == std::string::npos)
    return "failed without a message";
  return nullptr;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/ki_texture_limits_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return 1;
  const std::string dir = made;
  const std::string texture_scene = dir + "/textures.ksf", scene = dir + "/scene.ksf";
  if (!WriteFile(texture_scene, kTextureScene) || !WriteFile(scene, TexturedScene(dir))) return 1;

  // The textures, written without a limit into the folder itself.
  Running textures;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  textures.fd = fds[0];
  std::fflush(nullptr);
  textures.pid = fork();
  if (textures.pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    Child(dir, texture_scene, 0);
  }
  close(fds[1]);
  textures.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!Poll(textures)) {
  }
  if (FaultOf(textures) || WEXITSTATUS(textures.status) != kRendered) {
    std::fprintf(stderr, "the textures were not written:\n%s\n", textures.text.c_str());
    return 1;
  }

  std::vector<size_t> limits;
  for (size_t limit = kFirstLimit; limit <= kLastLimit; limit += kStep) limits.push_back(limit);
  int faults = 0, failed = 0, rendered = 0;
  std::vector<Running> running;
  size_t next = 0;
  while (next < limits.size() || !running.empty()) {
    while (running.size() < kAtOnce && next < limits.size()) {
      Running r;
      r.limit = limits[next++];
      if (!Start(r, dir + "/" + std::to_string(r.limit / kMiB), scene)) return 1;
      running.push_back(std::move(r));
    }
    for (size_t i = 0; i < running.size();) {
      Running& r = running[i];
      if (!Poll(r)) {
        ++i;
        continue;
      }
      const char* fault = FaultOf(r);
      if (fault) {
        ++faults;
        std::fprintf(stderr, "under %zu MiB the child %s (status %d)\n%s\n", r.limit / kMiB, fault, r.status,
                     r.text.c_str());
      } else if (WEXITSTATUS(r.status) == kRendered) {
        ++rendered;
      } else {
        ++failed;
      }
      running.erase(running.begin() + long(i));
    }
  }
  std::printf("%zu limits: %d rendered, %d failed cleanly, %d faults\n", limits.size(), rendered, failed,
              faults);
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return faults == 0 ? 0 : 1;
}
