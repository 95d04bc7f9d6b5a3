// render_scene under a limit of address space, from one too small for the process to load to
// one that is plenty. Below what loading takes, the process may die before main (the image
// library's set-up does not survive it), but silently for all but one line of the allocator's:
// however many of its allocations fail, the allocator says so once. Once the library's own
// code has run, the process never dies of a signal: a render short of memory ends with a
// status and a line, and with enough it writes its image.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Run {
  bool signalled = false;
  int status = 0;  // the exit status, or the signal
  std::string output;
};

Run RenderUnder(rlim_t kib, const std::filesystem::path& dir) {
  const std::filesystem::path log = dir / "log.txt";
  Run run;
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{kib << 10, kib << 10};
    if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_AS, &limit) != 0 || !freopen(log.c_str(), "w", stderr) ||
        dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
      _exit(99);
    execl(KI_RENDER_SCENE, KI_RENDER_SCENE, "-r", "64", KI_SCENES_DIR "/showcase.ksf", (char*)nullptr);
    _exit(98);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    run.status = -1;
    return run;
  }
  run.signalled = WIFSIGNALED(status);
  run.status = run.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  std::ifstream in(log);
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

size_t Count(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A line of the library's log or of render_scene's own: the library's code has run.
bool LibraryRan(const std::string& output) {
  return output.find("render_scene:") != std::string::npos || output.find("00:00:") != std::string::npos;
}

}  // namespace

int main() {
  rlimit hard{};
  constexpr rlim_t kPlenty = rlim_t(4) << 20;  // KiB: 4 GiB
  if (getrlimit(RLIMIT_AS, &hard) != 0 ||
      (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < (kPlenty << 10))) {
    std::printf("skipped: the address space cannot be raised to 4 GiB here\n");
    return 0;
  }
  setenv("KI_EXAMPLE_TEXTURES", KI_SCENES_DIR "/textures", 1);
  char pattern[] = "/tmp/ki_address_space_XXXXXX";
  if (!mkdtemp(pattern)) {
    std::printf("skipped: no temporary folder\n");
    return 0;
  }
  const std::filesystem::path dir = pattern;
  // KiB: too small to load, about where loading ends, short for the render, plenty.
  constexpr rlim_t kLimits[] = {200000, 420000, 450000, 480000, 600000, 800000, kPlenty};
  int failures = 0;
  for (const rlim_t kib : kLimits) {
    const Run run = RenderUnder(kib, dir);
    auto fail = [&](const char* what) {
      std::printf("FAIL at %llu KiB: %s (%s %d)\n%s\n", (unsigned long long)kib, what,
                  run.signalled ? "signal" : "status", run.status, run.output.c_str());
      ++failures;
    };
    if (run.status == -1 || (!run.signalled && (run.status == 98 || run.status == 99))) {
      fail("the child could not be started");
      continue;
    }
    if (Count(run.output, "allocation failed") > 1) fail("the allocator's failure was told more than once");
    if (run.signalled && LibraryRan(run.output)) fail("died of a signal after the library's code ran");
    if (!run.signalled && run.status != 0 && run.output.empty()) fail("failed without a line");
    if (kib == kPlenty && (run.signalled || run.status != 0)) fail("did not render with plenty of room");
    std::printf("%llu KiB: %s %d\n", (unsigned long long)kib, run.signalled ? "signal" : "status",
                run.status);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return failures == 0 ? 0 : 1;
}
