// A trace of a flat-shaded sphere takes its scratch from the thread's pools and nothing else:
// once its accelerator exists, a ray makes no heap allocation and takes no mutex. The counts
// are reported with the rays per second, and a nonzero count fails the benchmark.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki.h"

namespace {

// Counted on the thread that measures, only while it measures.
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
thread_local uint64_t t_locks = 0;

}  // namespace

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

void BM_TraceFlatSphere(benchmark::State& state) {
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
  const ThreadShadingRecord* record = ThreadRecord(0);
  KtRay ray{};
  ray.type = KI_RAY_CAMERA;
  ray.origin = {-5, 0, 0};
  ray.dir = {1, 0, 0};
  ray.maxdist = 1e30;
  ray.weight = 1;
  ray.px = ray.py = 0.5f;
  KtTraceResult result;
  if (!record || !record->sample_pool || !KiTrace(&ray, &result)) {  // builds the accelerator
    state.SkipWithError("the ray does not reach the sphere");
    KiEnd();
    return;
  }
  const uint64_t pool_bytes = record->sample_pool->total_bytes + record->shading_pool->total_bytes;
  t_allocations = t_locks = 0;
  for (auto _ : state) {
    t_counting = true;
    benchmark::DoNotOptimize(KiTrace(&ray, &result));
    t_counting = false;
  }
  const uint64_t grown = record->sample_pool->total_bytes + record->shading_pool->total_bytes - pool_bytes;
  state.counters["allocations"] = double(t_allocations);
  state.counters["locks"] = double(t_locks);
  state.counters["pool_growth"] = double(grown);
  state.SetItemsProcessed(state.iterations());
  if (t_allocations || t_locks || grown) state.SkipWithError("a traced ray allocated or locked");
  KiEnd();
}
BENCHMARK(BM_TraceFlatSphere);

}  // namespace
