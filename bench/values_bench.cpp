// Setting a parameter by interned name is the scene reader's and the host's hot path: it must
// not touch the heap. The process allocator is wrapped here to count every allocation made
// inside the timed loops; the counter "allocations" is per set and must read 0. The wrappers
// also keep the byte counts of heap_counter.h for the benchmarks that measure peak memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "heap_counter.h"
#include "ki.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace kivrel::bench {

thread_local bool t_counting_bytes = false;
thread_local int64_t t_live_bytes = 0;
thread_local int64_t t_peak_bytes = 0;

}  // namespace kivrel::bench

namespace {

std::atomic<uint64_t> g_allocations{0};

using kivrel::bench::t_counting_bytes;
using kivrel::bench::t_live_bytes;
using kivrel::bench::t_peak_bytes;

void* Counted(void* block) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_counting_bytes && block) {
    t_live_bytes += int64_t(malloc_usable_size(block));
    t_peak_bytes = std::max(t_peak_bytes, t_live_bytes);
  }
  return block;
}

int64_t BytesOf(void* block) { return t_counting_bytes && block ? int64_t(malloc_usable_size(block)) : 0; }

}  // namespace

extern "C" {
void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
void* realloc(void* block, size_t size) {
  const int64_t before = BytesOf(block);
  void* grown = __libc_realloc(block, size);
  // A failed resize keeps the old block; a resize to 0 frees it.
  if (grown || size == 0) t_live_bytes -= before;
  return grown ? Counted(grown) : grown;
}
void* memalign(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out ? 0 : 12;
}
void free(void* block) {
  t_live_bytes -= BytesOf(block);
  __libc_free(block);
}
}

namespace {

// A shader type of twelve FLOAT parameters and "name", so that lookup goes through the
// entry's hash as it does for real types.
void BenchParams(KtList* params, KtMetaDataStore*) {
  static const char* names[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10", "Kd"};
  for (const char* name : names) KiNodeParamFlt(params, -1, name, 0.0f);
}

// Types live as long as their session, so each session installs it anew.
KtNode* MakeNode() {
  static const KtCommonMethods common = {BenchParams, nullptr, nullptr, nullptr};
  static const KtNodeMethods methods = {&common, nullptr};
  if (!KiNodeEntryLookUp("values_bench_shader"))
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "values_bench_shader", nullptr, &methods, nullptr);
  return KiNode("values_bench_shader");
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t made = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocations"] = benchmark::Counter(double(made), benchmark::Counter::kAvgIterations);
}

static void BM_SetFltByKtString(benchmark::State& state) {
  KiBegin();
  KtNode* node = MakeNode();
  const KtString name("Kd");
  float value = 0;
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    KiNodeSetFltKtString(node, name, value);
    value += 1.0f;
  }
  ReportAllocations(state, before);
  benchmark::DoNotOptimize(KiNodeGetFltKtString(node, name));
  KiNodeDestroy(node);
  KiEnd();
}
BENCHMARK(BM_SetFltByKtString);

static void BM_GetFltByKtString(benchmark::State& state) {
  KiBegin();
  KtNode* node = MakeNode();
  const KtString name("Kd");
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(KiNodeGetFltKtString(node, name));
  ReportAllocations(state, before);
  KiNodeDestroy(node);
  KiEnd();
}
BENCHMARK(BM_GetFltByKtString);

// A built-in shape type, whose metadata store is not empty, through the same call.
static void BM_SetPolymeshFltByKtString(benchmark::State& state) {
  KiBegin();
  KtNode* node = KiNode("polymesh");
  const KtString name("disp_height");
  float value = 0;
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    KiNodeSetFltKtString(node, name, value);
    value += 1.0f;
  }
  ReportAllocations(state, before);
  KiNodeDestroy(node);
  KiEnd();
}
BENCHMARK(BM_SetPolymeshFltByKtString);

// The text form interns the name on every call: the price of the convenience.
static void BM_SetFltByText(benchmark::State& state) {
  KiBegin();
  KtNode* node = MakeNode();
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) KiNodeSetFlt(node, "Kd", 1.0f);
  ReportAllocations(state, before);
  KiNodeDestroy(node);
  KiEnd();
}
BENCHMARK(BM_SetFltByText);

// The counter's own check: one array of 4096 floats is one allocation at least.
static void BM_CounterSeesAnAllocation(benchmark::State& state) {
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) KiArrayDestroy(KiArrayAllocate(4096, 1, KI_TYPE_FLOAT));
  ReportAllocations(state, before);
}
BENCHMARK(BM_CounterSeesAnAllocation);

}  // namespace
