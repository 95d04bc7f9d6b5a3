// A trace of a flat-shaded sphere takes its scratch from the thread's pools and nothing else:
// once its accelerator exists, a ray makes no heap allocation and takes no mutex, also when it
// writes the AOVs of a camera sample. The counts are reported with the rays per second, and a
// nonzero count fails the benchmark.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "heap_counter.h"
#include "ki.h"

namespace kivrel::bench {

// Counted on the thread that measures, only while it measures.
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

}  // namespace kivrel::bench

using kivrel::bench::t_allocations;
using kivrel::bench::t_counting;
using kivrel::bench::t_locks;

void* operator new(size_t size) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_counting) ++t_locks;
  return real(mutex);
}

namespace {

using namespace kivrel;

// The outputs of a typical render: beauty, depth, the hit's identity and a blended AOV, each
// written per sample into a buffer of one pixel.
struct SampleOutputs {
  OutputRegistry registry;
  AOVSampleBuffer buffer;
  AOVSampleCursor cursor;

  void open(ThreadShadingRecord* record) {
    static const char* const kOutputs[] = {"RGBA RGBA",  "FLOAT Z",          "NODE object", "POINT P",
                                           "RGB volume", "POINT2 AA_offset", nullptr};
    ParseRequiredAOVs(&registry.layout, TheRenderContext()->aov_registry, kOutputs, false, nullptr);
    FinalizeAOVLayout(&registry.layout);
    LookUpBuiltinAOVSlots(&registry.layout, &registry.builtin);
    InitAOVSampleBuffer(&buffer, registry.layout, 1, 1, 0);
    ResetAOVSampleBuffer(&buffer, 0, 0, 0, 0);
    InitAOVSampleCursor(&cursor, &buffer, &registry.layout, 4);
    TheRenderContext()->output_registry = &registry;
    record->cursor = &cursor;
  }
  void close(ThreadShadingRecord* record) {
    record->cursor = nullptr;
    TheRenderContext()->output_registry = nullptr;
    DestroyAOVSampleBuffer(&buffer);
  }
};

void TraceFlatSphere(benchmark::State& state, bool with_aovs) {
  KiBegin();
  KiMsgSetCallback(nullptr);
  KtNode* sphere = KiNode("sphere");
  KtNode* flat = KiNode("flat");
  if (!sphere || !flat) {
    state.SkipWithError("the sphere and flat types are not installed");
    KiEnd();
    return;
  }
  KiNodeSetArray(sphere, "shader", KiArray(1, 1, KI_TYPE_NODE, flat));
  KiRender(KI_RENDER_MODE_FREE);
  ThreadShadingRecord* record = ThreadRecord(0);
  SampleOutputs outputs;
  if (with_aovs && record) outputs.open(record);
  KtRay ray{};
  ray.type = KI_RAY_CAMERA;
  ray.origin = {-5, 0, 0};
  ray.dir = {1, 0, 0};
  ray.maxdist = 1e30;
  ray.weight = 1;
  ray.px = ray.py = 0.5f;
  ray.context_data = &outputs;
  KtTraceResult result;
  if (!record || !record->sample_pool || !KiTrace(&ray, &result)) {  // builds the accelerator
    state.SkipWithError("the ray does not reach the sphere");
    if (with_aovs && record) outputs.close(record);
    KiEnd();
    return;
  }
  const uint64_t pool_bytes = record->sample_pool->total_bytes + record->shading_pool->total_bytes;
  t_allocations = t_locks = 0;
  for (auto _ : state) {
    t_counting = true;
    if (with_aovs) {
      BeginPixel(&outputs.cursor, 0, 0);
      NextSample(&outputs.cursor);
    }
    benchmark::DoNotOptimize(KiTrace(&ray, &result));
    t_counting = false;
  }
  const uint64_t grown = record->sample_pool->total_bytes + record->shading_pool->total_bytes - pool_bytes;
  state.counters["allocations"] = double(t_allocations);
  state.counters["locks"] = double(t_locks);
  state.counters["pool_growth"] = double(grown);
  state.SetItemsProcessed(state.iterations());
  if (t_allocations || t_locks || grown) state.SkipWithError("a traced ray allocated or locked");
  if (with_aovs) outputs.close(record);
  KiEnd();
}

void BM_TraceFlatSphere(benchmark::State& state) { TraceFlatSphere(state, false); }
void BM_TraceFlatSphereWithAOVs(benchmark::State& state) { TraceFlatSphere(state, true); }
BENCHMARK(BM_TraceFlatSphere);
BENCHMARK(BM_TraceFlatSphereWithAOVs);

}  // namespace
