// How well one render uses eight threads: a scene of the analytic shapes with transparency,
// depth of field and motion blur, and a diffuse room around a million-triangle mesh lit by an
// area light with three diffuse bounces, each rendered by one process on eight threads, against
// eight processes rendering it at once on one thread each, which share nothing but the machine.
// The session is one per process, so every render runs in a child of its own; the children
// load the scene first and start their renders together, and each times its KiRender.
//   threads_over_processes   the eight-thread render's throughput over that of the eight
//                            one-thread renders (images per second), each process's second
//                            render; the target is 0.9
//   first_render_ratio       the same for the first render of each process
// Run once with a display driver that takes the float buckets, and once with a tiled,
// zip-compressed EXR file as well. The machine should be otherwise idle: each figure is the
// median of the iterations.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "ki.h"

namespace {

constexpr int kThreads = 8;
// The first render of a process also starts its threads and the image library; the second
// shows the render alone.
constexpr int kRounds = 2;

// Two half-transparent layers before the opaque shapes, a sphere crossing the frame during
// the shutter, and a lens focused between them.
const char* const kScene = R"(
options
{
 xres 480
 yres 270
 AA_samples 4
 camera cam
 pin_threads "off"
}
persp_camera
{
 name cam
 position 0 1.6 7
 look_at 0 0.6 0
 fov 45
 aperture_size 0.06
 focus_distance 6.5
 shutter_start 0
 shutter_end 1
}
gaussian_filter { name filter width 2 }
flat { name red color 0.9 0.2 0.1 opacity 0.5 0.5 0.5 }
flat { name green color 0.1 0.8 0.3 opacity 0.4 0.4 0.4 }
flat { name clay color 0.8 0.75 0.65 }
flat { name ground color 0.2 0.22 0.25 }
plane { name floor point 0 0 0 normal 0 1 0 shader ground }
disk { name pedestal center 0 0.01 0 normal 0 1 0 radius 1.2 shader green opaque off }
sphere
{
 name ball
 radius 0.6
 shader red
 opaque off
 matrix 1 2 MATRIX
  1 0 0 0 0 1 0 0 0 0 1 0 -0.6 0.6 0.5 1
  1 0 0 0 0 1 0 0 0 0 1 0 0.6 0.9 0.5 1
}
box { name crate min -2.8 0 -0.5 max -1.8 1 0.5 shader clay }
cylinder { name pillar bottom 2.3 0 0 top 2.3 1.5 0 radius 0.35 shader clay }
cone { name spire bottom 1.2 0 -1.7 top 1.2 1.3 -1.7 bottom_radius 0.45 top_radius 0 shader red opaque off }
sphere { name veil center 1.1 1.2 2.5 radius 0.8 shader green opaque off }
)";

// The room: six lambert walls, an area light under the ceiling, and a bumpy ball of about a
// million triangles in the middle. Every camera ray meets the mesh or a wall and bounces three
// times, so the render is traversal and diffuse shading.
const char* const kRoomScene = R"(
options
{
 xres 320
 yres 240
 AA_samples 3
 GI_diffuse_depth 3
 GI_diffuse_samples 1
 camera cam
 pin_threads "off"
}
persp_camera { name cam position 0 1.5 2.8 look_at 0 1 0 fov 60 }
gaussian_filter { name filter width 2 }
lambert { name white Kd 0.8 }
lambert { name rust Kd 0.7 Kd_color 0.8 0.35 0.2 }
polymesh
{
 name walls
 nsides 6 1 UINT 4 4 4 4 4 4
 vidxs 24 1 UINT 0 1 2 3  4 7 6 5  0 4 5 1  3 2 6 7  0 3 7 4  1 5 6 2
 vlist 8 1 POINT -3 0 -3  3 0 -3  3 0 3  -3 0 3  -3 3 -3  3 3 -3  3 3 3  -3 3 3
 shader 1 1 NODE white
}
quad_light
{
 name panel
 vertices 4 1 POINT -0.8 2.95 -0.8  0.8 2.95 -0.8  0.8 2.95 0.8  -0.8 2.95 0.8
 intensity 12
 samples 2
}
)";

// A ball of radius about 0.8 with ridges, as quads on a latitude and longitude grid:
// kBallRings × kBallRings quads, two triangles each.
constexpr uint32_t kBallRings = 708;

void AddRoomBall() {
  constexpr uint32_t n = kBallRings;
  std::vector<float> points;
  points.reserve(size_t(n + 1) * (n + 1) * 3);
  for (uint32_t i = 0; i <= n; ++i) {
    const double theta = M_PI * i / n;
    for (uint32_t j = 0; j <= n; ++j) {
      const double phi = 2 * M_PI * j / n;
      const double r = 0.8 + 0.03 * std::sin(9 * theta) * std::sin(11 * phi);
      points.push_back(float(r * std::sin(theta) * std::cos(phi)));
      points.push_back(float(0.9 + r * std::cos(theta)));
      points.push_back(float(r * std::sin(theta) * std::sin(phi)));
    }
  }
  std::vector<uint32_t> nsides(size_t(n) * n, 4), vidxs;
  vidxs.reserve(nsides.size() * 4);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t a = i * (n + 1) + j, b = a + n + 1;
      vidxs.insert(vidxs.end(), {a, a + 1, b + 1, b});
    }
  KtNode* ball = KiNode("polymesh");
  KiNodeSetStr(ball, "name", "ball");
  KiNodeSetArray(ball, "nsides", KiArrayConvert(uint32_t(nsides.size()), 1, KI_TYPE_UINT, nsides.data()));
  KiNodeSetArray(ball, "vidxs", KiArrayConvert(uint32_t(vidxs.size()), 1, KI_TYPE_UINT, vidxs.data()));
  KiNodeSetArray(ball, "vlist", KiArrayConvert(uint32_t(points.size() / 3), 1, KI_TYPE_POINT, points.data()));
  KiNodeSetArray(ball, "shader", KiArray(1, 1, KI_TYPE_NODE, KiNodeLookUpByName("rust")));
}

// The scenes the bench renders: its text, and what it adds by code after loading it.
struct BenchScene {
  const char* text;
  void (*add)();
};
const BenchScene kAnalytic = {kScene, nullptr};
const BenchScene kRoom = {kRoomScene, AddRoomBall};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void DropBucket(int, int, int, int, void* buffer, void*) { KiFree(buffer); }

bool LoadScene(const char* text) {
  char path[] = "/tmp/ki_render_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const std::string s = text;
  const bool written = write(fd, s.data(), s.size()) == ssize_t(s.size());
  close(fd);
  const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
  unlink(path);
  return loaded;
}

// The outputs: RGBA to a display driver, and with exr also to a zip-compressed tiled EXR
// file of the child's own.
void AddOutputs(bool exr) {
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", "display");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&DropBucket));
  KiNodeSetBool(display, "rgba_packing", false);
  std::vector<std::string> statements = {"RGBA RGBA filter display"};
  if (exr) {
    KtNode* file = KiNode("driver_exr");
    KiNodeSetStr(file, "name", "file");
    const std::string path = "/tmp/ki_render_bench_" + std::to_string(getpid()) + ".exr";
    KiNodeSetStr(file, "filename", path.c_str());
    KiNodeSetStr(file, "compression", "zip");
    statements.push_back("RGBA RGBA filter file");
  }
  KtArray* outputs = KiArrayAllocate(uint32_t(statements.size()), 1, KI_TYPE_STRING);
  for (uint32_t i = 0; i < statements.size(); ++i) KiArraySetStr(outputs, i, statements[i].c_str());
  KiNodeSetArray(KiUniverseGetOptions(), "outputs", outputs);
}

struct Span {
  double start = 0, end = 0;
};

// The three pipes between the bench and its children: each child says it is ready, waits for
// the start and sends its times.
struct Pipes {
  int ready[2] = {-1, -1}, go[2] = {-1, -1}, times[2] = {-1, -1};

  bool open() { return pipe(ready) == 0 && pipe(go) == 0 && pipe(times) == 0; }
  // Each side keeps only its own ends, so that a side whose peers have all gone reads the end
  // of the stream instead of waiting for ever.
  void keepChildEnds() { CloseAll({ready[0], go[1], times[0]}); }
  void keepParentEnds() { CloseAll({ready[1], go[0], times[1]}); }
  void closeParentEnds() { CloseAll({ready[0], go[1], times[0]}); }

  static void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Reads exactly n bytes; false at the end of the stream, on an error, or when nothing comes
// for a minute (a child that hangs).
bool ReadFully(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 60000) != 1) return false;
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// A child's work: load, then for each round say it is ready, wait for the start, render and
// send the times.
[[noreturn]] void RenderChild(const BenchScene& scene, int threads, bool exr, Pipes pipes) {
  pipes.keepChildEnds();
  KiBegin();
  KiMsgSetConsoleFlags(0);
  bool ok = LoadScene(scene.text);
  if (ok && scene.add) scene.add();
  if (ok) {
    KiNodeSetInt(KiUniverseGetOptions(), "threads", threads);
    AddOutputs(exr);
  }
  for (int round = 0; round < kRounds; ++round) {
    char byte = ok ? 1 : 0;
    ok = write(pipes.ready[1], &byte, 1) == 1 && ok && read(pipes.go[0], &byte, 1) == 1;
    Span span;
    span.start = Now();
    ok = ok && KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS;
    span.end = Now();
    if (!ok) span = {};
    ok = write(pipes.times[1], &span, sizeof span) == ssize_t(sizeof span) && ok;
  }
  if (exr) unlink(("/tmp/ki_render_bench_" + std::to_string(getpid()) + ".exr").c_str());
  KiEnd();
  _exit(ok ? 0 : 1);
}

// Starts `processes` children of `threads` threads each; for every round, the time from the
// first render's start to the last one's end. Empty when a child failed.
std::vector<double> ConcurrentRenders(const BenchScene& scene, int processes, int threads, bool exr) {
  // A child that has gone must fail a write, not end the bench.
  signal(SIGPIPE, SIG_IGN);
  Pipes pipes;
  bool ok = pipes.open();
  std::vector<pid_t> children;
  for (int p = 0; p < processes && ok; ++p) {
    const pid_t pid = fork();
    if (pid == 0) RenderChild(scene, threads, exr, pipes);
    if (pid > 0) children.push_back(pid);
  }
  pipes.keepParentEnds();
  ok = ok && int(children.size()) == processes;
  std::vector<double> spans;
  for (int round = 0; round < kRounds && ok; ++round) {
    for (size_t i = 0; i < children.size(); ++i) {
      char byte = 0;
      ok = ReadFully(pipes.ready[0], &byte, 1) && byte == 1 && ok;
    }
    const std::string start(children.size(), 'g');
    ok = ok && write(pipes.go[1], start.data(), start.size()) == ssize_t(start.size());
    Span all = {1e300, 0};
    for (size_t i = 0; i < children.size(); ++i) {
      Span s;
      ok = ok && ReadFully(pipes.times[0], &s, sizeof s) && s.end > 0;
      all.start = std::min(all.start, s.start);
      all.end = std::max(all.end, s.end);
    }
    spans.push_back(all.end - all.start);
  }
  // Children still waiting for a round read the end of the stream and leave.
  pipes.closeParentEnds();
  for (pid_t pid : children) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok ? spans : std::vector<double>();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void ThreadsAgainstProcesses(benchmark::State& state, const BenchScene& scene, bool exr) {
  std::vector<double> threaded, separate, ratio, first_ratio;
  for (auto _ : state) {
    const std::vector<double> t = ConcurrentRenders(scene, 1, kThreads, exr);
    const std::vector<double> p = ConcurrentRenders(scene, kThreads, 1, exr);
    if (t.size() != kRounds || p.size() != kRounds) {
      state.SkipWithError("a render failed");
      return;
    }
    // Images per second: one in t against eight in p.
    first_ratio.push_back((1 / t[0]) / (kThreads / p[0]));
    threaded.push_back(t[1]);
    separate.push_back(p[1]);
    ratio.push_back((1 / t[1]) / (kThreads / p[1]));
  }
  state.counters["eight_threads_s"] = Median(threaded);
  state.counters["eight_processes_s"] = Median(separate);
  state.counters["threads_over_processes"] = Median(ratio);
  state.counters["first_render_ratio"] = Median(first_ratio);
}

void BM_RenderEightThreads(benchmark::State& state) { ThreadsAgainstProcesses(state, kAnalytic, false); }
void BM_RenderEightThreadsZipExr(benchmark::State& state) { ThreadsAgainstProcesses(state, kAnalytic, true); }
void BM_RoomEightThreads(benchmark::State& state) { ThreadsAgainstProcesses(state, kRoom, false); }

}  // namespace

BENCHMARK(BM_RenderEightThreads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RenderEightThreadsZipExr)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RoomEightThreads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
