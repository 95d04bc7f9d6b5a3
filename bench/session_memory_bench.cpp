// Memory across sessions: one process loads, renders and ends the same scene 500 times, and
// what it holds after the 50th and after the 500th session must be within 5 % of what it held
// after the 5th. The
// scene has a textured mesh, three lights, curves, points, a procedural and a volume, so that
// every cache a render fills takes part. The sessions run in a child, so that nothing the bench
// itself has made counts: once in session_memory_host, built from this file, which links the
// shared library as users' programs do and so runs on the allocator the library carries
// (library_allocator:1), and once in a child of the bench, whose objects run on the C
// library's allocator, as in a host that loaded another allocator first (library_allocator:0).
//   rss_growth_50     resident memory after the 50th session over that after the 5th (target
//                     at most 1.05)
//   rss_growth_500    the same after the 500th session
//   heap_growth_50, heap_growth_500   the same for the bytes the allocator has handed out and
//                     not had back, which leaves out what the allocator keeps for itself; a
//                     leak grows them
//   rss_5_MB, rss_50_MB, rss_500_MB, heap_5_MB, heap_50_MB, heap_500_MB   the figures themselves
// KI_BENCH_VERBOSE=1 prints every session's figures and the scene's warnings.
#ifndef KI_SESSION_MEMORY_HOST
#include <benchmark/benchmark.h>
#endif
#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ki.h"
#include "ki/plugin.h"

namespace {

constexpr int kSessions = 500;
// The sessions whose figures are reported, by their number counted from 1.
constexpr int kReported[] = {5, 50, 500};

// The repository's example texture.
std::string TexturePath() { return KI_EXAMPLE_SCENES_DIR "/textures/tiles.png"; }

std::string SceneText() {
  return R"(
options { xres 64 yres 48 AA_samples 2 threads 4 camera cam GI_diffuse_depth 1 GI_diffuse_samples 2 }
persp_camera { name cam position 0 2 8 look_at 0 0.5 0 fov 50 }
gaussian_filter { name filter width 2 }
image { name tiles filename ")" +
         TexturePath() + R"(" filter "bilinear" }
standard { name ground Kd 0.8 Kd_color tiles Ks 0.3 specular_roughness 0.3 }
lambert { name clay Kd 0.7 }
hair { name fur rootcolor 0.2 0.1 0.05 tipcolor 0.9 0.7 0.4 }
density { name haze scatter_channel "" scatter_color 0.3 0.3 0.3 }
quad_light { name panel vertices 4 1 POINT -1 4 -1  1 4 -1  1 4 1  -1 4 1 intensity 4 }
distant_light { name sun direction -0.5 -1 -0.3 intensity 2 }
skydome_light { name sky intensity 0.3 }
box { name fog min -3 0 -3 max -1 2 -1 step_size 0.1 shader haze }
)";
}

// The scene text goes to one file that every session loads: the same scene, under the same
// name, since interned names stay for the process.
std::string WriteScene() {
  const std::string path = "/tmp/ki_session_memory_" + std::to_string(getpid()) + ".ksf";
  const std::string text = SceneText();
  FILE* f = std::fopen(path.c_str(), "w");
  const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f) std::fclose(f);
  return written ? path : std::string();
}

void DropBucket(int, int, int, int, void* buffer, void*) { KiFree(buffer); }

void AddOutput() {
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", "display");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&DropBucket));
  KiNodeSetBool(display, "rgba_packing", false);
  KiNodeSetArray(KiUniverseGetOptions(), "outputs",
                 KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA filter display"));
}

// A wavy floor of n x n quads with texture coordinates.
void AddMesh(uint32_t n) {
  std::vector<float> points, uvs;
  for (uint32_t j = 0; j <= n; ++j)
    for (uint32_t i = 0; i <= n; ++i) {
      const float u = float(i) / float(n), v = float(j) / float(n);
      points.insert(points.end(), {8 * u - 4, 0.1f * std::sin(20 * u) * std::cos(17 * v), 8 * v - 4});
      uvs.insert(uvs.end(), {4 * u, 4 * v});
    }
  std::vector<uint32_t> sides(size_t(n) * n, 4), indices;
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t a = j * (n + 1) + i;
      indices.insert(indices.end(), {a, a + n + 1, a + n + 2, a + 1});
    }
  KtNode* mesh = KiNode("polymesh");
  KiNodeSetStr(mesh, "name", "floor");
  KiNodeSetArray(mesh, "nsides", KiArrayConvert(uint32_t(sides.size()), 1, KI_TYPE_UINT, sides.data()));
  KiNodeSetArray(mesh, "vidxs", KiArrayConvert(uint32_t(indices.size()), 1, KI_TYPE_UINT, indices.data()));
  KiNodeSetArray(mesh, "uvidxs", KiArrayConvert(uint32_t(indices.size()), 1, KI_TYPE_UINT, indices.data()));
  KiNodeSetArray(mesh, "vlist", KiArrayConvert(uint32_t(points.size() / 3), 1, KI_TYPE_POINT, points.data()));
  KiNodeSetArray(mesh, "uvlist", KiArrayConvert(uint32_t(uvs.size() / 2), 1, KI_TYPE_POINT2, uvs.data()));
  KtNode* ground = KiNodeLookUpByName("ground");
  KiNodeSetArray(mesh, "shader", KiArrayConvert(1, 1, KI_TYPE_NODE, &ground));
}

// A tuft of strands of four control points each, standing on the floor.
void AddCurves(uint32_t strands) {
  std::vector<float> points;
  std::vector<uint32_t> counts(strands, 4);
  for (uint32_t s = 0; s < strands; ++s) {
    const float x = 1 + 1.5f * std::fmod(0.618f * float(s), 1.0f), z = -1 + 2 * float(s) / float(strands);
    for (int k = 0; k < 4; ++k) points.insert(points.end(), {x + 0.05f * float(k), 0.3f * float(k), z});
  }
  KtNode* curves = KiNode("curves");
  KiNodeSetStr(curves, "name", "tuft");
  KiNodeSetStr(curves, "basis", "catmull-rom");
  KiNodeSetArray(curves, "num_points", KiArrayConvert(strands, 1, KI_TYPE_UINT, counts.data()));
  KiNodeSetArray(curves, "points",
                 KiArrayConvert(uint32_t(points.size() / 3), 1, KI_TYPE_POINT, points.data()));
  KiNodeSetArray(curves, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 0.01));
  KtNode* fur = KiNodeLookUpByName("fur");
  KiNodeSetArray(curves, "shader", KiArrayConvert(1, 1, KI_TYPE_NODE, &fur));
}

// A spiral of spheres.
void AddPoints(uint32_t n) {
  std::vector<float> centres, radii;
  for (uint32_t i = 0; i < n; ++i) {
    const float a = 0.1f * float(i), r = 0.5f + 1.5f * float(i) / float(n);
    centres.insert(centres.end(), {-2 + r * std::cos(a), 1 + 0.002f * float(i), 2 + r * std::sin(a)});
    radii.push_back(0.03f);
  }
  KtNode* p = KiNode("points");
  KiNodeSetStr(p, "name", "spiral");
  KiNodeSetStr(p, "mode", "sphere");
  KiNodeSetArray(p, "points", KiArrayConvert(n, 1, KI_TYPE_POINT, centres.data()));
  KiNodeSetArray(p, "radius", KiArrayConvert(n, 1, KI_TYPE_FLOAT, radii.data()));
  KtNode* clay = KiNodeLookUpByName("clay");
  KiNodeSetArray(p, "shader", KiArrayConvert(1, 1, KI_TYPE_NODE, &clay));
}

// A procedural that makes a row of spheres when a ray first reaches its box.
struct Row {
  static int Init(KtNode*, void** user_data) {
    *user_data = nullptr;
    return 1;
  }
  static int Cleanup(void*) { return 1; }
  static int NumNodes(void*) { return 8; }
  static KtNode* GetNode(void*, int i) {
    KtNode* sphere = KiNode("sphere");
    KiNodeSetPnt(sphere, "center", -1.75f + 0.5f * float(i), 0.25f, 3);
    KiNodeSetFlt(sphere, "radius", 0.2f);
    return sphere;
  }
  static int Load(KtProcMethods* m) {
    m->Init = Init;
    m->Cleanup = Cleanup;
    m->NumNodes = NumNodes;
    m->GetNode = GetNode;
    std::strcpy(m->version, KI_PLUGIN_VERSION);
    return 1;
  }
};

void AddProcedural() {
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "row");
  KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&Row::Load));
  KiNodeSetPnt(p, "min", -1.95f, 0.05f, 2.8f);
  KiNodeSetPnt(p, "max", 1.95f, 0.45f, 3.2f);
}

bool BuildScene(const std::string& path) {
  if (path.empty() || KiKSFLoad(path.c_str(), KI_NODE_ALL) != 0) return false;
  AddOutput();
  AddMesh(200);
  AddCurves(2000);
  AddPoints(5000);
  AddProcedural();
  return true;
}

// The bytes the allocator has handed out and not had back: through the extension interface of
// the allocator that the shared library carries when it is there, else from the C library's.
size_t HeapBytes() {
  using Property = int (*)(const char*, size_t*);
  static const auto get =
      reinterpret_cast<Property>(dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  size_t bytes = 0;
  if (get && get("generic.current_allocated_bytes", &bytes)) return bytes;
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Sample {
  double rss = 0, heap = 0;  // bytes
};

Sample Measure() {
  Sample s;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
      s.rss = double(resident) * double(sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  s.heap = double(HeapBytes());
  return s;
}

// The child: the sessions, each sample written to the pipe as it is taken.
[[noreturn]] void Sessions(int out) {
  const std::string path = WriteScene();
  bool ok = true;
  if (std::getenv("KI_BENCH_VERBOSE")) {
    const Sample s = Measure();
    std::fprintf(stderr, "before: rss %8.2f MB, heap %8.2f MB\n", s.rss / (1 << 20), s.heap / (1 << 20));
  }
  for (int i = 0; i < kSessions && ok; ++i) {
    KiBegin();
    KiMsgSetConsoleFlags(std::getenv("KI_BENCH_VERBOSE") ? KI_LOG_WARNINGS | KI_LOG_ERRORS : 0);
    ok = BuildScene(path) && KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS;
    KiEnd();
    const Sample s = Measure();
    ok = ok && write(out, &s, sizeof s) == ssize_t(sizeof s);
  }
  if (!path.empty()) unlink(path.c_str());
  _exit(ok ? 0 : 1);
}

}  // namespace

#ifdef KI_SESSION_MEMORY_HOST
// The host writes its samples to its standard output.
int main() { Sessions(STDOUT_FILENO); }
#else
namespace {

// The host beside the bench's own binary.
std::string HostPath() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, size_t(n > 0 ? n : 0));
  path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  return path + "/session_memory_host";
}

std::vector<Sample> RunSessions(bool host) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const std::string host_path = HostPath();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!host) Sessions(fds[1]);
    dup2(fds[1], STDOUT_FILENO);
    execl(host_path.c_str(), host_path.c_str(), static_cast<char*>(nullptr));
    _exit(1);
  }
  close(fds[1]);
  std::vector<Sample> samples;
  for (Sample s; read(fds[0], &s, sizeof s) == ssize_t(sizeof s);) samples.push_back(s);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return samples;
}

void BM_RepeatedSessions(benchmark::State& state) {
  std::vector<Sample> samples;
  for (auto _ : state) samples = RunSessions(state.range(0) != 0);
  if (samples.size() != size_t(kSessions)) {
    state.SkipWithError("a session failed");
    return;
  }
  constexpr double kMB = 1.0 / (1 << 20);
  const Sample early = samples[kReported[0] - 1];
  for (const int n : kReported) {
    const Sample& s = samples[size_t(n) - 1];
    const std::string at = std::to_string(n);
    state.counters["rss_" + at + "_MB"] = s.rss * kMB;
    state.counters["heap_" + at + "_MB"] = s.heap * kMB;
    if (n == kReported[0]) continue;
    state.counters["rss_growth_" + at] = s.rss / early.rss;
    state.counters["heap_growth_" + at] = s.heap / early.heap;
  }
  if (std::getenv("KI_BENCH_VERBOSE"))
    for (size_t i = 0; i < samples.size(); ++i)
      std::fprintf(stderr, "session %3zu: rss %8.2f MB, heap %8.2f MB\n", i + 1, samples[i].rss * kMB,
                   samples[i].heap * kMB);
}
BENCHMARK(BM_RepeatedSessions)
    ->ArgName("library_allocator")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
#endif
