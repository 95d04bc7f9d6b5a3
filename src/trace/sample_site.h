// The place of a shading point in its pixel's sample loops, as the samplers read it.
#pragma once

#include "context/render_context.h"
#include "ki/shader_globals.h"
#include "sampling/sampler.h"
#include "trace/hit_data.h"

namespace kivrel {

// Gives a record a new pattern cache for the last render's settings when an image render's
// teardown took its own: a host that shades between renders samples as the render did, and
// the next render replaces the cache. False before a first render has completed, and when
// the cache cannot be made.
bool RemakeSamplingManager(ThreadShadingRecord* record);

// False when the point's thread has no pattern cache and can get none (before the first
// render, or an index without a record): there is nothing to sample with.
inline bool SampleSiteOf(const KtShaderGlobals* sg, SampleSite* site) {
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || (!record->sampling_manager && !RemakeSamplingManager(record))) return false;
  HitData* hit = sg->hit_data;
  *site = SampleSite{
      record->sampling_manager,   hit ? SplitFields{&hit->split_index, &hit->split_count} : SplitFields{},
      record->sample_seed,        sg->layer_index,
      sg->sample_index,           sg->depth,
      hit && hit->stats_mode == 2};
  return true;
}

}  // namespace kivrel
