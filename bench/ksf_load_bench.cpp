// Loading scene files. On a node with a million points:
// - text through KiKSFLoad against a bare std::from_chars loop over the same bytes, read from
//   the same file (at most 3 times its time);
// - the base85 form against the text (at least 3 times faster);
// - the peak resident memory a load adds, against the bytes of the array it makes
//   (the counter "peak_per_array_byte", below 1.5).
// And a million small nodes against 100,000 (at most 15 times the time).
// The files are written by the library's own writer, as a host exports them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ki.h"

namespace {

constexpr uint32_t kPoints = 1000000;

void Parameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamArray(params, -1, "points", KiArrayAllocate(0, 1, KI_TYPE_POINT));
  KiNodeParamFlt(params, -1, "f", 0);
}
const KtCommonMethods kCommon = {Parameters, nullptr, nullptr, nullptr};
const KtNodeMethods kMethods = {&kCommon, nullptr};

void Silent(uint32_t, int, const char*, int) {}

void BeginSession() {
  KiBegin();
  KiMsgSetCallback(Silent);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "bench_points", nullptr, &kMethods, nullptr);
}

// Finite floats of many magnitudes and both signs, from a fixed sequence.
std::vector<float> Points() {
  std::vector<float> values(size_t(kPoints) * 3);
  uint32_t state = 12345;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    const uint32_t bits =
        (state & 0x80000000u) | ((100 + (state >> 8) % 54) << 23) | ((state * 2654435761u) >> 9);
    std::memcpy(&v, &bits, sizeof v);
  }
  return values;
}

struct SceneFiles {
  std::string dir;
  std::string text;    // a million points as text
  std::string base85;  // the same, base85-encoded
  std::string small;   // small nodes, written anew for each load
  size_t text_bytes = 0;

  SceneFiles() {
    char pattern[] = "/tmp/ksf_load_bench_XXXXXX";
    dir = mkdtemp(pattern);
    text = dir + "/points.ksf";
    base85 = dir + "/points_b85.ksf";
    small = dir + "/small.ksf";
    WritePoints();
  }
  ~SceneFiles() {
    for (const std::string* f : {&text, &base85, &small}) std::remove(f->c_str());
    rmdir(dir.c_str());
  }

  void WritePoints() {
    BeginSession();
    KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
    KtNode* node = KiNode("bench_points");
    KiNodeSetStr(node, "name", "big");
    const std::vector<float> values = Points();
    KiNodeSetArray(node, "points", KiArrayConvert(kPoints, 1, KI_TYPE_POINT, values.data()));
    KiKSFWrite(text.c_str(), KI_NODE_SHADER, false, false);
    KiKSFWrite(base85.c_str(), KI_NODE_SHADER, false, true);
    KiEnd();
    std::ifstream in(text, std::ios::binary | std::ios::ate);
    text_bytes = size_t(in.tellg());
  }
};

// Node names are interned for the life of the process, so each file names its nodes anew, as
// a new scene would: every load pays for its names.
void WriteSmall(const std::string& path, int nodes, int round) {
  std::ofstream out(path, std::ios::binary);
  char block[96];
  for (int i = 0; i < nodes; ++i)
    out.write(block, std::snprintf(block, sizeof block, "bench_points\n{\n name r%d_n%d\n f %d.5\n}\n\n",
                                   round, i, i % 1000));
}
const SceneFiles& Files() {
  static const SceneFiles files;
  return files;
}

bool StartsNumber(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+'; }

// The least any text reader must do: read the bytes and convert every number in them.
void BM_FileBareFromChars(benchmark::State& state) {
  const std::string& path = Files().text;
  std::vector<char> bytes(Files().text_bytes + 1);
  std::vector<float> out(size_t(kPoints) * 3 + 16);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    size_t size = 0;
    for (ssize_t n; (n = read(fd, bytes.data() + size, bytes.size() - size)) > 0;) size += size_t(n);
    close(fd);
    const char* p = bytes.data();
    const char* end = p + size;
    size_t count = 0;
    while (p < end) {
      if (!StartsNumber(*p)) {
        ++p;
        continue;
      }
      float value;
      const auto [next, ec] = std::from_chars(p + (*p == '+'), end, value);
      if (ec == std::errc() && count < out.size()) out[count++] = value;
      p = next > p ? next : p + 1;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Files().text_bytes));
}
BENCHMARK(BM_FileBareFromChars)->Unit(benchmark::kMillisecond);

void LoadPoints(benchmark::State& state, const std::string& path) {
  BeginSession();
  for (auto _ : state) {
    KiKSFLoad(path.c_str(), KI_NODE_ALL);
    state.PauseTiming();
    KiNodeDestroy(KiNodeLookUpByName("big"));
    state.ResumeTiming();
  }
  KiEnd();
}

void BM_LoadText(benchmark::State& state) {
  LoadPoints(state, Files().text);
  state.SetBytesProcessed(int64_t(state.iterations() * Files().text_bytes));
}
BENCHMARK(BM_LoadText)->Unit(benchmark::kMillisecond);

void BM_LoadBase85(benchmark::State& state) { LoadPoints(state, Files().base85); }
BENCHMARK(BM_LoadBase85)->Unit(benchmark::kMillisecond);

// A figure of kB from /proc/self/status.
uint64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, length, field) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
  return 0;
}

// Resets the process's peak resident size to its current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory that a load adds, per byte of the array it makes. Free memory is
// handed back first, so that the load cannot hide in pages freed earlier.
void PeakMemory(benchmark::State& state, const std::string& path) {
  BeginSession();
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    ResetPeak();
    const uint64_t before = StatusKiB("VmRSS:");
    state.ResumeTiming();
    KiKSFLoad(path.c_str(), KI_NODE_ALL);
    state.PauseTiming();
    const uint64_t peak = StatusKiB("VmHWM:");
    ratio += double(peak - before) * 1024.0 / (double(kPoints) * 12.0);
    KiNodeDestroy(KiNodeLookUpByName("big"));
    state.ResumeTiming();
  }
  KiEnd();
  state.counters["peak_per_array_byte"] = ratio / double(state.iterations());
}

void BM_PeakMemoryText(benchmark::State& state) { PeakMemory(state, Files().text); }
BENCHMARK(BM_PeakMemoryText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PeakMemoryBase85(benchmark::State& state) { PeakMemory(state, Files().base85); }
BENCHMARK(BM_PeakMemoryBase85)->Unit(benchmark::kMillisecond)->Iterations(3);

// Small nodes, each load into a fresh session. Free memory goes back to the system between
// loads, so that every load pays for the pages it touches, not only the first of a run.
void BM_LoadSmallNodes(benchmark::State& state) {
  const std::string& path = Files().small;
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteSmall(path, int(state.range(0)), round++);
    malloc_trim(0);
    BeginSession();
    state.ResumeTiming();
    KiKSFLoad(path.c_str(), KI_NODE_ALL);
    state.PauseTiming();
    KiEnd();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadSmallNodes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
