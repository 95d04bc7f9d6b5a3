// A host whose malloc family fails one chosen allocation, the N-th from KiBegin on, over a
// session that opens, loads a scene with two textures (a PNG and an EXR file), a procedural that
// reads a mesh file and two image files beside the host's display, renders and closes, and then
// over a second session with memory back. Each N runs in a child process of its own, so that a
// crash, a hang or an abort at exit is seen for what it is. Whatever fails, the child must not
// crash or hang, the display callback must get the host's own data, a session whose render
// said it succeeded must have rendered the reference image, and the second session must render
// that image.
//
// The sweep takes every STRIDE-th N (the environment's KI_SWEEP_STRIDE, default 10) from an
// offset of its own, so that runs of the test together reach every allocation site, with
// KI_SWEEP_JOBS children at once (default 4); a child that fails has its log printed.
// `allocation_sweep_host_test N` runs that one N, with its log on the console.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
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

// The code of the image library's own modules. A block that their code takes straight from
// the process's malloc gets no reserve under a host's allocator (docs/architecture.md says so),
// and some of that code writes to the block unchecked: such an allocation is counted, never
// refused. What the image library takes through operator new is refused like the rest.
struct Code {
  uintptr_t begin, end;
};
Code g_image_library[16];
std::atomic<int> g_image_library_parts{0};

int NoteImageLibrary(dl_phdr_info* info, size_t, void*) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libOpenImageIO")) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    const int n = g_image_library_parts.load();
    if (h.p_type != PT_LOAD || !(h.p_flags & PF_X) || n == int(std::size(g_image_library))) continue;
    g_image_library[n] = {info->dlpi_addr + h.p_vaddr, info->dlpi_addr + h.p_vaddr + h.p_memsz};
    g_image_library_parts.store(n + 1);
  }
  return 0;
}

bool FromImageLibrary(const void* caller) {
  const auto at = reinterpret_cast<uintptr_t>(caller);
  const int n = g_image_library_parts.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (at >= g_image_library[i].begin && at < g_image_library[i].end) return true;
  return false;
}

bool Fails(const void* caller) {
  if (g_made.load(std::memory_order_relaxed) < 0) return false;
  const bool chosen =
      g_made.fetch_add(1, std::memory_order_relaxed) + 1 == g_fail_at.load(std::memory_order_relaxed);
  return chosen && !FromImageLibrary(caller);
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
void* malloc(size_t size) { return Fails(__builtin_return_address(0)) ? Refused() : __libc_malloc(size); }
void free(void* block) { __libc_free(block); }
void* calloc(size_t n, size_t size) {
  return Fails(__builtin_return_address(0)) ? Refused() : __libc_calloc(n, size);
}
void* realloc(void* block, size_t size) {
  return size != 0 && Fails(__builtin_return_address(0)) ? Refused() : __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  return Fails(__builtin_return_address(0)) ? Refused() : __libc_memalign(alignment, size);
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

constexpr int kWidth = 24, kHeight = 16;
int g_host_data;
std::atomic<bool> g_wrong_data{false};

// The display's image of the session, as the host's callback received it.
std::vector<KtRGBA> g_image;

void Bucket(int x, int y, int width, int height, void* buffer, void* data) {
  if (data != &g_host_data) g_wrong_data = true;
  if (!buffer) return;
  const auto* pixels = static_cast<const KtRGBA*>(buffer);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i)
      if (x + i < kWidth && y + j < kHeight)
        g_image[size_t(y + j) * kWidth + size_t(x + i)] = pixels[j * width + i];
  KiFree(buffer);
}

// The session's scene: two textures, one of each file kind, a procedural that reads a mesh
// file, and two image files beside the host's display. The files lie in the sweep's folder;
// the outputs are written into the folder that a child works in.
const char kScene[] =
    "options { xres 24 yres 16 threads 2 AA_samples 1 camera cam\n"
    "  outputs 3 1 STRING \"RGBA RGBA box out\" \"RGBA RGBA box exr\" \"RGBA RGBA box png\" }\n"
    "persp_camera { name cam position 0 0.5 5 look_at 0 0 0 }\n"
    "box_filter { name box }\n"
    "point_light { position 0 3 4 intensity 30 }\n"
    "image { name tpng filename \"$DIR/tex.png\" }\n"
    "image { name texr filename \"$DIR/tex.exr\" }\n"
    "lambert { name lpng Kd_color tpng }\n"
    "lambert { name lexr Kd_color texr }\n"
    "sphere { center -1 0 0 radius 0.8 shader lpng }\n"
    "plane { point 0 -0.8 0 normal 0 1 0 shader lexr }\n"
    "procedural { name mesh dso \"$DIR/tri.obj\" min -1 -1 -1 max 1 1 1 matrix 1 0 0 0 0 1 0 0 0 0 1 0 1 0 0 "
    "1 }\n"
    "driver_exr { name exr filename \"out.exr\" }\n"
    "driver_png { name png filename \"out.png\" }\n";

// The textures, made once by the library's own drivers before the sweep.
const char kTextureScene[] =
    "options { xres 32 yres 32 AA_samples 1 camera cam\n"
    "  outputs 2 1 STRING \"RGBA RGBA box png\" \"RGBA RGBA box exr\" }\n"
    "persp_camera { name cam position 0 0 3 }\n"
    "box_filter { name box }\n"
    "point_light { position 1 2 3 intensity 20 }\n"
    "sphere { radius 1 }\n"
    "driver_png { name png filename \"$DIR/tex.png\" }\n"
    "driver_exr { name exr filename \"$DIR/tex.exr\" }\n";

const char kMesh[] = "v -0.5 -0.5 0\nv 0.5 -0.5 0\nv 0 0.6 0\nf 1 2 3\n";

char g_dir[64];
char g_scene_file[96];
char* g_self;
// Errors and warnings, into the child's log.
int g_console_flags = KI_LOG_WARNINGS | KI_LOG_ERRORS;

// The scene of the file, and the display driver that only the host can make.
bool Scene() {
  if (KiKSFLoad(g_scene_file, KI_NODE_ALL) != 0) return false;
  KtNode* display = KiNode("driver_display");
  if (!display) return false;
  KiNodeSetStr(display, "name", "out");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&Bucket));
  KiNodeSetPtr(display, "callback_data", &g_host_data);
  KiNodeSetBool(display, "rgba_packing", false);
  return true;
}

// One session; KI_SUCCESS when it opened, loaded and rendered, and the display's image.
int Render() {
  KiBegin();
  if (!KiUniverseIsActive()) return KI_ERROR;
  KiMsgSetConsoleFlags(g_console_flags);
  const int result = Scene() ? KiRender(KI_RENDER_MODE_IMAGE) : KI_ERROR;
  KiEnd();
  return result;
}

// One session with allocation fail_at failing; the number of allocations it made and the
// render's result.
long Session(long fail_at, int* result) {
  g_image.assign(size_t(kWidth) * kHeight, KtRGBA{-1, -1, -1, -1});
  g_fail_at = fail_at;
  g_made = 0;
  *result = Render();
  const long made = g_made.exchange(-1);
  g_fail_at = 0;
  return made;
}

bool SameAsReference(const char* reference) {
  std::vector<KtRGBA> expected(g_image.size());
  FILE* f = std::fopen(reference, "rb");
  if (!f) return false;
  const bool read = std::fread(expected.data(), sizeof(KtRGBA), expected.size(), f) == expected.size();
  std::fclose(f);
  for (size_t k = 0; k < expected.size(); ++k)
    if (std::memcmp(&expected[k], &g_image[k], sizeof(KtRGBA)) != 0)
      std::fprintf(stderr, "pixel %zu: %g %g %g %g, not %g %g %g %g\n", k, g_image[k].r, g_image[k].g,
                   g_image[k].b, g_image[k].a, expected[k].r, expected[k].g, expected[k].b, expected[k].a);
  return read && std::memcmp(expected.data(), g_image.data(), expected.size() * sizeof(KtRGBA)) == 0;
}

bool WriteReference(const char* reference) {
  FILE* f = std::fopen(reference, "wb");
  if (!f) return false;
  const bool written = std::fwrite(g_image.data(), sizeof(KtRGBA), g_image.size(), f) == g_image.size();
  return std::fclose(f) == 0 && written;
}

// The child, in a folder of its own: one session with allocation fail_at failing, then one
// with memory back, which must render the reference image. A session that said it rendered
// must have rendered that image too: nothing that memory cost it may go unsaid. The session
// without failures writes the reference and how many allocations it made.
int Child(long fail_at, const char* count_file) {
  dl_iterate_phdr(NoteImageLibrary, nullptr);
  char work[96];
  std::snprintf(work, sizeof work, "%s/%ld", g_dir, fail_at);
  if (mkdir(work, 0700) != 0 || chdir(work) != 0) return 1;
  char reference[96];
  std::snprintf(reference, sizeof reference, "%s/reference", g_dir);
  int first = KI_ERROR;
  const long made = Session(fail_at, &first);
  if (fail_at == 0) {
    if (first != KI_SUCCESS || !WriteReference(reference)) return 1;
    if (FILE* f = std::fopen(count_file, "w")) {
      std::fprintf(f, "%ld\n", made);
      std::fclose(f);
    }
    return 0;
  }
  bool ok = true;
  if (first == KI_SUCCESS && !SameAsReference(reference)) {
    std::fprintf(stderr, "the failed session's render said it succeeded, with another image\n");
    ok = false;
  }
  g_image.assign(g_image.size(), KtRGBA{-1, -1, -1, -1});
  if (Render() != KI_SUCCESS) {
    std::fprintf(stderr, "the later session did not render\n");
    ok = false;
  } else if (!SameAsReference(reference)) {
    std::fprintf(stderr, "the later session rendered another image\n");
    ok = false;
  }
  if (g_wrong_data) {
    std::fprintf(stderr, "the display callback got data that is not the host's\n");
    ok = false;
  }
  return ok ? 0 : 1;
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
// The child works in the sweep's folder; a count file, when given, receives how many
// allocations the child's session made.
// The file that receives what a child of the sweep prints.
std::string LogOf(long fail_at) { return std::string(g_dir) + "/" + std::to_string(fail_at) + ".log"; }

pid_t Start(long fail_at, const char* count_file, bool quiet = true) {
  char n[32];
  std::snprintf(n, sizeof n, "%ld", fail_at);
  char* const argv[] = {g_self, n, g_dir, const_cast<char*>(count_file ? count_file : ""), nullptr};
  posix_spawn_file_actions_t outputs;
  posix_spawn_file_actions_init(&outputs);
  const std::string log = LogOf(fail_at);
  if (quiet) {
    posix_spawn_file_actions_addopen(&outputs, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&outputs, 1, 2);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, g_self, &outputs, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&outputs);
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

constexpr double kHangSeconds = 30;

// The last lines of a child's log: the messages and the crash report that tell why it failed.
void PrintTail(const std::string& log) {
  FILE* f = std::fopen(log.c_str(), "r");
  if (!f) return;
  std::vector<std::string> lines;
  for (char line[512]; std::fgets(line, sizeof line, f);) lines.emplace_back(line);
  std::fclose(f);
  const size_t shown = 40;
  for (size_t k = lines.size() > shown ? lines.size() - shown : 0; k < lines.size(); ++k)
    std::fprintf(stderr, "    %s", lines[k].c_str());
}

int Sweep(long total, long stride, long offset, int jobs) {
  std::vector<Run> running;
  int faults = 0, runs = 0;
  long next = 1 + offset;
  while (next <= total || !running.empty()) {
    while (next <= total && int(running.size()) < jobs) {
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
        // The library's report of a quit signal tells where the child waits.
        kill(running[i].pid, SIGQUIT);
        for (int k = 0; k < 300 && waitpid(running[i].pid, &status, WNOHANG) == 0; ++k) usleep(10000);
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
        PrintTail(LogOf(running[i].n));
        ++faults;
      }
      std::remove(LogOf(running[i].n).c_str());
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

// The allocations of a session in which none fails, which renders the reference image.
long CountAllocations() {
  char count_file[96];
  std::snprintf(count_file, sizeof count_file, "%s/count", g_dir);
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
  return total;
}

bool WriteFile(const char* name, const char* text) {
  char path[128];
  std::snprintf(path, sizeof path, "%s/%s", g_dir, name);
  std::string body = text;
  for (size_t at; (at = body.find("$DIR")) != std::string::npos;) body.replace(at, 4, g_dir);
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  const bool written = std::fputs(body.c_str(), f) >= 0;
  return std::fclose(f) == 0 && written;
}

// The sweep's folder: the scene, its mesh file and its textures.
bool Prepare() {
  std::snprintf(g_dir, sizeof g_dir, "/tmp/ki_allocation_sweep_%d", int(getpid()));
  std::snprintf(g_scene_file, sizeof g_scene_file, "%s/scene.ksf", g_dir);
  if (mkdir(g_dir, 0700) != 0 || !WriteFile("scene.ksf", kScene) || !WriteFile("tri.obj", kMesh) ||
      !WriteFile("textures.ksf", kTextureScene))
    return false;
  char textures[128];
  std::snprintf(textures, sizeof textures, "%s/textures.ksf", g_dir);
  KiBegin();
  KiMsgSetConsoleFlags(0);
  const bool made = KiKSFLoad(textures, KI_NODE_ALL) == 0 && KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS;
  KiEnd();
  return made;
}

int Remove(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

}  // namespace

// `N FOLDER [COUNT_FILE]` is a child of the sweep; `N` alone runs that child here, with its
// log, after the sweep's own preparation.
int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc >= 3) {
    std::snprintf(g_dir, sizeof g_dir, "%s", argv[2]);
    std::snprintf(g_scene_file, sizeof g_scene_file, "%s/scene.ksf", g_dir);
    return Child(std::strtol(argv[1], nullptr, 10), argc >= 4 ? argv[3] : nullptr);
  }
  int result = 1;
  if (!Prepare()) {
    std::fprintf(stderr, "the sweep's scene and textures could not be made\n");
  } else if (const long total = CountAllocations(); total > 0) {
    if (argc == 2) {
      int status = 0;
      const pid_t pid = Start(std::strtol(argv[1], nullptr, 10), nullptr, false);
      if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        const char* outcome = Outcome(status);
        std::fprintf(stderr, "%s\n", outcome ? outcome : "passed");
        result = outcome ? 1 : 0;
      }
    } else {
      const long stride = std::max(EnvLong("KI_SWEEP_STRIDE", 10), 1L);
      const int jobs = int(std::clamp(EnvLong("KI_SWEEP_JOBS", 4), 1L, 16L));
      result = Sweep(total, stride, long(getpid()) % stride, jobs) == 0 ? 0 : 1;
    }
  }
  nftw(g_dir, Remove, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}
