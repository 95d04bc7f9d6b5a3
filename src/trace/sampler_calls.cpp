// The sample loops of shaders at a shading point: an iterator per loop, from the thread's
// sample pool, drawing on the thread's pattern cache and the point's place in its pixel.
#include <new>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/sampler.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/sample_site.h"

namespace kivrel {

bool RemakeSamplingManager(ThreadShadingRecord* record) {
  const RenderContext* context = TheRenderContext();
  if (!context || context->render_count == 0 || !record->sample_pool || !g_options) return false;
  record->sampling_manager =
      new (std::nothrow) SamplingManager(RenderSamplingSettings(*g_options, context->aa_samples));
  return record->sampling_manager != nullptr;
}

}  // namespace kivrel

using namespace kivrel;

KI_API KtSamplerIterator* KiSamplerIterator(const KtSampler* sampler, const KtShaderGlobals* sg) {
  if (!sampler || !sg) return nullptr;
  // Before the first render, or for a thread index past the records, there is nothing to
  // sample with.
  SampleSite site;
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!SampleSiteOf(sg, &site) || !record->sample_pool) return nullptr;
  auto* it = static_cast<KtSamplerIterator*>(MemPoolAlloc(sizeof(KtSamplerIterator), record->sample_pool));
  if (!it) return nullptr;
  it->sg = sg;
  SamplerIteratorInit(it, site, sampler->samples, uint32_t(sampler->seed), sampler->dimensions);
  return it;
}

KI_API bool KiSamplerGetSample(KtSamplerIterator* it, float* sample) {
  return it && sample && SamplerIteratorNext(it, sample);
}

KI_API int KiSamplerGetSampleCount(const KtSamplerIterator* it) { return it ? it->count : 0; }

KI_API float KiSamplerGetSampleInvCount(const KtSamplerIterator* it) {
  return it && it->count > 0 ? 1.0f / float(it->count) : 0.0f;
}
