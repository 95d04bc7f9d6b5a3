// The render context from session begin to session end. The per-thread pools and message
// banks are made by the first render and the sampling state by every render; all of it stays
// until the next render replaces it or the session ends here.
#include <sys/resource.h>

#include <new>

#include "aov/aov_storage.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/runtime.h"
#include "ki/thread.h"
#include "render/render_setup.h"
#include "render/setup_services.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"

namespace kivrel {

uint64_t ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_utime.tv_sec) * 1000000u + uint64_t(usage.ru_utime.tv_usec);
}

namespace {

void ReleaseRecord(ThreadShadingRecord& r) {
  DestroySamplingManager(r.sampling_manager);
  // The message bank lives in the shading pool.
  MemPoolDestroy(r.shading_pool);
  MemPoolDestroy(r.sample_pool);
  MemPoolDestroy(r.pixel_pool);
  r = ThreadShadingRecord{};
}

}  // namespace

void FinishFreeRender(RenderContext* c) {
  if (c->render_mode != KI_RENDER_MODE_FREE) return;
  if (c->universe) FreeLightTree(c->universe);
  ReleaseSamplingState(c);
  if (c->universe && c->universe->root) UpdateNode(c->universe->root);
  PrintStatisticsReport();
}

RenderContext* RenderContextCreate(Universe* universe, RenderState* run) {
  auto* c = new (std::nothrow) RenderContext;
  if (!c) return nullptr;
  c->aov_registry = new (std::nothrow) AOVRegistry;
  if (!c->aov_registry) {
    delete c;
    return nullptr;
  }
  c->run = run;
  c->universe = universe;
  KiCritSecInit(&c->progress_lock);
  c->session_cpu_time = ProcessCpuMicros();
  c->last_render_end_time = TheRuntime().start_time;
  c->last_render_end_cpu_time = c->session_cpu_time;
  return c;
}

void RenderContextDestroy(RenderContext* c) {
  if (!c) return;
  for (ThreadShadingRecord& r : c->records) ReleaseRecord(r);
  FreeImagePatterns(c);
  FreeStratumTables();
  if (c->universe) FreeLightTree(c->universe);
  KiCritSecClose(&c->progress_lock);
  delete c->aov_registry;
  delete c;
}

}  // namespace kivrel
