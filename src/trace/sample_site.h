// The place of a shading point in its pixel's sample loops, as the samplers read it.
#pragma once

#include "context/render_context.h"
#include "ki/shader_globals.h"
#include "sampling/sampler.h"
#include "trace/hit_data.h"

namespace kivrel {

// False when the point's thread has no pattern cache (before the first render, or an index
// without a record): there is nothing to sample with.
inline bool SampleSiteOf(const KtShaderGlobals* sg, SampleSite* site) {
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->sampling_manager) return false;
  HitData* hit = sg->hit_data;
  *site = SampleSite{
      record->sampling_manager,   hit ? SplitFields{&hit->split_index, &hit->split_count} : SplitFields{},
      record->sample_seed,        sg->layer_index,
      sg->sample_index,           sg->depth,
      hit && hit->stats_mode == 2};
  return true;
}

}  // namespace kivrel
