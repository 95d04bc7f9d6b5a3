// A host that renders into each file driver in children of its own: one runs as an ordinary
// user (it drops to "nobody" when started as root, who may write any file) and makes its image
// read-only; in others memory runs out, for large blocks through the render, or for every
// block from the moment the driver closes its file. Each time the render must fail with a
// message that names the file and the cause, the previous file must stay as it was, and the
// host must render again afterwards. A file that cannot be written is an output failure; memory
// that runs out fails the render as a whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "ki.h"

namespace {

// Blocks of at least a MiB fail while this is set, as they do when the address space runs out.
bool g_fail_large = false;
constexpr size_t kLarge = size_t(1) << 20;
// Every block fails on this thread while it is set; the log sets it when a driver closes.
thread_local bool t_fail_all = false;
bool g_fail_at_close = false;

void* NewOrFail(size_t size) {
  if ((g_fail_large && size >= kLarge) || t_fail_all) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

struct Driver {
  const char* type;
  const char* file;
};
const Driver kDrivers[] = {{"driver_exr", "beauty.exr"},
                           {"driver_deepexr", "deep.exr"},
                           {"driver_tiff", "beauty.tif"},
                           {"driver_png", "beauty.png"},
                           {"driver_jpeg", "beauty.jpg"}};

// The errors of one render; the record takes no memory of its own.
char g_errors[16384];

void Record(uint32_t, int severity, const char* text, int) {
  if (g_fail_at_close && (std::strstr(text, "writing file") || std::strstr(text, "closing file")))
    t_fail_all = true;
  if (severity != KI_SEVERITY_ERROR) return;
  t_fail_all = false;  // the driver has said what became of its file
  const size_t used = std::strlen(g_errors);
  std::snprintf(g_errors + used, sizeof g_errors - used, "%s\n", text);
}

// Whether one error line holds both parts.
bool ErrorWith(const std::string& a, const char* b) {
  for (const char* line = g_errors; *line;) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end ? size_t(end - line) : std::strlen(line));
    if (text.find(a) != std::string::npos && text.find(b) != std::string::npos) return true;
    line = end ? end + 1 : line + text.size();
  }
  return false;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A grey plane seen by a camera, 64 x 64 pixels, into one driver writing `path`.
void Scene(const Driver& d, const std::string& path) {
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetInt(options, "xres", 64);
  KiNodeSetInt(options, "yres", 64);
  KiNodeSetInt(options, "bucket_size", 16);
  KiNodeSetBool(options, "abort_on_error", false);
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetPnt(camera, "position", 0, 0, 5);
  KiNodeSetPtr(options, "camera", camera);
  KiNodeSetStr(KiNode("box_filter"), "name", "box");
  KtNode* plane = KiNode("plane");
  KiNodeSetVec(plane, "normal", 0, 0, 1);
  KtNode* shader = KiNode("flat");
  KiNodeSetStr(shader, "name", "grey");
  KiNodeSetPtr(plane, "shader", shader);
  KtNode* file = KiNode(d.type);
  KiNodeSetStr(file, "name", "file");
  KiNodeSetStr(file, "filename", path.c_str());
  KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA box file"));
}

int Render(float grey) {
  KiNodeSetRGB(KiNodeLookUpByName("grey"), "color", grey, grey, grey);
  g_errors[0] = '\0';
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  t_fail_all = false;
  return result;
}

// Renders a good file, then one under `hostile`, which must fail with `failure` naming the file
// and `cause` and keep the good file, then one after `healed`, which must succeed. The number
// of faults.
// The deep driver's file is written by the image library's own stream, not through the
// buffer whose large block `proxied_only` cases take away.
template <class Hostile, class Healed>
int Case(const char* name, const std::string& dir, int failure, const char* cause, bool proxied_only,
         Hostile&& hostile, Healed&& healed) {
  int faults = 0;
  for (const Driver& d : kDrivers) {
    if (proxied_only && std::strcmp(d.type, "driver_deepexr") == 0) continue;
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_INFO | KI_LOG_WARNINGS | KI_LOG_ERRORS);
    KiMsgSetMaxWarnings(-1);
    KiMsgSetCallback(Record);
    const std::string path = dir + "/" + d.file;
    Scene(d, path);
    const bool good_first = Render(0.5f) == KI_SUCCESS;
    const std::string good = Bytes(path);
    hostile(path);
    const int result = Render(0.25f);
    const bool named = ErrorWith("\"" + path + "\"", cause);
    const bool kept = Bytes(path) == good;
    healed(path);
    const bool again = Render(0.25f) == KI_SUCCESS && Bytes(path) != good;
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
    KiMsgResetCallback();
    KiEnd();
    if (good_first && result == failure && named && kept && again) continue;
    std::fprintf(stderr, "%s, %s: first render %s, result %d, message %s, old file %s, next render %s\n%s",
                 name, d.type, good_first ? "good" : "failed", result, named ? "right" : "missing",
                 kept ? "kept" : "changed", again ? "good" : "failed", g_errors);
    ++faults;
  }
  return faults;
}

// An ordinary user's file made read-only: refused as a direct open would refuse it.
int ReadOnlyTarget(const std::string& dir) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
  return Case(
      "read-only file", dir, KI_RENDER_OUTPUT_FAILED, "Permission denied (the previous file is kept)", false,
      [](const std::string& path) { chmod(path.c_str(), 0444); },
      [](const std::string& path) { chmod(path.c_str(), 0644); });
}

int LargeBlocksFail(const std::string& dir) {
  return Case(
      "no large blocks", dir, KI_ERROR, "out of memory (the previous file is kept)", true,
      [](const std::string&) { g_fail_large = true; }, [](const std::string&) { g_fail_large = false; });
}

int NoMemoryAtClose(const std::string& dir) {
  return Case(
      "no memory at close", dir, KI_ERROR, "out of memory (the previous file is kept)", false,
      [](const std::string&) { g_fail_at_close = true; },
      [](const std::string&) { g_fail_at_close = false; });
}

// Runs a case in a child of its own; true when it found no fault and ended by itself.
bool InChild(int (*run)(const std::string&), const std::string& dir) {
  const pid_t child = fork();
  if (child == 0) _exit(run(dir) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  if (WIFSIGNALED(status)) std::fprintf(stderr, "child ended by signal %d\n", WTERMSIG(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void* operator new(size_t size) { return NewOrFail(size); }
void* operator new[](size_t size) { return NewOrFail(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

int main() {
  char dir[] = "/tmp/ki_output_host_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  chmod(dir, 0777);  // the folder is the user's to write, whoever the user is
  const bool ok =
      InChild(ReadOnlyTarget, dir) & InChild(LargeBlocksFail, dir) & InChild(NoMemoryAtClose, dir);
  for (const Driver& d : kDrivers) std::remove((std::string(dir) + "/" + d.file).c_str());
  rmdir(dir);
  return ok ? 0 : 1;
}
