// How well one render uses eight threads: a scene of the analytic shapes with transparency,
// depth of field and motion blur, rendered by one process on eight threads, against eight
// processes rendering it at once on one thread each, which share nothing but the machine.
// Each render runs in a child process of its own (child_renders.h).
//   threads_over_processes   the eight-thread render's throughput over that of the eight
//                            one-thread renders (images per second), each process's second
//                            render; the target is 0.9
//   first_render_ratio       the same for the first render of each process
// Run once with a display driver that takes the float buckets, and once with a tiled,
// zip-compressed EXR file as well. The machine should be otherwise idle: each figure is the
// median of the iterations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_renders.h"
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

std::string ExrPath() { return "/tmp/ki_render_bench_" + std::to_string(getpid()) + ".exr"; }

// The outputs: RGBA to a display driver, and with exr also to a zip-compressed tiled EXR
// file of the child's own.
void AddOutputs(bool exr) {
  KtNode* display = kivrel::bench::TimingDisplayDriver("display");
  std::vector<std::string> statements = {std::string("RGBA RGBA filter ") + KiNodeGetName(display)};
  if (exr) {
    KtNode* file = KiNode("driver_exr");
    KiNodeSetStr(file, "name", "file");
    KiNodeSetStr(file, "filename", ExrPath().c_str());
    KiNodeSetStr(file, "compression", "zip");
    statements.push_back("RGBA RGBA filter file");
  }
  KtArray* outputs = KiArrayAllocate(uint32_t(statements.size()), 1, KI_TYPE_STRING);
  for (uint32_t i = 0; i < statements.size(); ++i) KiArraySetStr(outputs, i, statements[i].c_str());
  KiNodeSetArray(KiUniverseGetOptions(), "outputs", outputs);
}

kivrel::bench::ChildScene Scene(bool exr) {
  kivrel::bench::ChildScene scene;
  scene.build = [exr] {
    if (!LoadScene(kScene)) return false;
    AddOutputs(exr);
    return true;
  };
  scene.cleanup = [exr] {
    if (exr) unlink(ExrPath().c_str());
  };
  return scene;
}

void ThreadsAgainstProcesses(benchmark::State& state, bool exr) {
  std::vector<double> threaded, separate, ratio, first_ratio;
  for (auto _ : state) {
    const auto t = kivrel::bench::ConcurrentRenders(1, kThreads, kRounds, Scene(exr));
    const auto p = kivrel::bench::ConcurrentRenders(kThreads, 1, kRounds, Scene(exr));
    if (t.size() != kRounds || p.size() != kRounds) {
      state.SkipWithError("a render failed");
      return;
    }
    // Images per second: one in t against eight in p.
    first_ratio.push_back((1 / t[0].span()) / (kThreads / p[0].span()));
    threaded.push_back(t[1].span());
    separate.push_back(p[1].span());
    ratio.push_back((1 / t[1].span()) / (kThreads / p[1].span()));
  }
  state.counters["eight_threads_s"] = kivrel::bench::Median(threaded);
  state.counters["eight_processes_s"] = kivrel::bench::Median(separate);
  state.counters["threads_over_processes"] = kivrel::bench::Median(ratio);
  state.counters["first_render_ratio"] = kivrel::bench::Median(first_ratio);
}

void BM_RenderEightThreads(benchmark::State& state) { ThreadsAgainstProcesses(state, false); }
void BM_RenderEightThreadsZipExr(benchmark::State& state) { ThreadsAgainstProcesses(state, true); }

}  // namespace

BENCHMARK(BM_RenderEightThreads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RenderEightThreadsZipExr)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
