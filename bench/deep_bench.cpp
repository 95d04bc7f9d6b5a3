// What a deep file adds to a render: a lit scene of diffuse surfaces with one diffuse bounce,
// rendered into float buckets alone and then with a tiled and a scanline deep file as well,
// in the same run.
//   deep_over_flat   the render time with the deep output over the time without it; the
//                    target is at most 2
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ki.h"

namespace {

// The scene names no outputs and no drivers; SetOutputs and DeepOutput add them, and they rely on
// the name given to the filter here.
const char* const kScene = R"(
options
{
 xres 320
 yres 180
 AA_samples 3
 GI_diffuse_depth 1
 camera cam
 threads 4
}
persp_camera { name cam position 0 1.5 6 look_at 0 0.5 0 fov 45 }
gaussian_filter { name filter width 2 }
lambert { name grey }
plane { name floor point 0 0 0 normal 0 1 0 shader grey }
sphere { name a center -1.2 0.7 0 radius 0.7 shader grey }
sphere { name b center 0.9 0.5 0.6 radius 0.5 shader grey }
box { name crate min 1.4 0 -1.6 max 2.4 1 -0.6 shader grey }
distant_light { direction -0.4 -1 -0.3 intensity 2 }
point_light { position -2 3 2 intensity 20 }
)";

// The callback has to free each buffer it is handed, or the pixels of every render would pile up.
// A call may come without one.
void DropBucket(int, int, int, int, void* buffer, void*) {
  if (buffer) KiFree(buffer);
}

// The loader takes a path, so the text goes through a temporary file, which is removed whether or
// not loading succeeds.
bool LoadScene() {
  const std::string path = (std::filesystem::temp_directory_path() / "ki_deep_bench.ksf").string();
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(kScene, f);
  std::fclose(f);
  const bool ok = KiKSFLoad(path.c_str(), KI_NODE_ALL) == 0;
  std::filesystem::remove(path);
  return ok;
}

// A null argument leaves the display as the only output. Otherwise the deep output is added beside
// it, so the two renders differ by that output alone. The last words of each string must match the
// names of the filter and driver nodes.
void SetOutputs(const char* deep) {
  KtArray* outputs = KiArrayAllocate(deep ? 2 : 1, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, "RGBA RGBA filter display");
  if (deep) KiArraySetStr(outputs, 1, deep);
  KiNodeSetArray(KiUniverseGetOptions(), "outputs", outputs);
}

// Wall time is what counts here, since the scene renders on four threads.
double TimedRender() {
  const auto start = std::chrono::steady_clock::now();
  KiRender(KI_RENDER_MODE_IMAGE);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void DeepOutput(benchmark::State& state, bool tiled) {
  KiBegin();
  KiMsgSetConsoleFlags(0);
  if (!LoadScene()) {
    state.SkipWithError("the scene did not load");
    KiEnd();
    return;
  }
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", "display");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&DropBucket));
  // The process id in the name keeps benchmarks running at the same time from writing to one file.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("ki_deep_bench_" + std::to_string(::getpid()) + ".exr"))
          .string();
  // The deep driver exists during the flat renders too, but no output names it then.
  KtNode* deep = KiNode("driver_deepexr");
  KiNodeSetStr(deep, "name", "deep");
  KiNodeSetStr(deep, "filename", file.c_str());
  KiNodeSetBool(deep, "tiled", tiled);
  double flat = 0, with_deep = 0;
  for (auto _ : state) {
    SetOutputs(nullptr);
    flat += TimedRender();
    SetOutputs("RGBA RGBA filter deep");
    const double t = TimedRender();
    with_deep += t;
    // The deep render alone is reported as the iteration's time; the flat one shows only in the
    // ratio. Totals of 3 s flat and 4.5 s deep give 1.5, within the target of 2.
    state.SetIterationTime(t);
  }
  state.counters["deep_over_flat"] = flat > 0 ? with_deep / flat : 0;
  KiEnd();
  // The file is removed only after the session has ended and its driver with it.
  std::filesystem::remove(file);
}

void BM_DeepTiled(benchmark::State& state) { DeepOutput(state, true); }
void BM_DeepScanline(benchmark::State& state) { DeepOutput(state, false); }

}  // namespace

// Manual time goes with the SetIterationTime call in DeepOutput; without it the flat render would
// be counted in the reported time as well.
BENCHMARK(BM_DeepTiled)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeepScanline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
