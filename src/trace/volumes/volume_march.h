// Marching one stretch of a ray through the volumes that cover all of it: emission and opacity
// step by step, and the steps where light can scatter, for the light gathering that follows.
#pragma once

#include <vector>

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "trace/volume_integrate.h"
#include "trace/volumes/volume_object.h"

namespace kivrel {

struct MemPool;

// What the marches of one ray share: the light gathering's steps, the running result and,
// for deep output, one sample per step.
struct VolumeMarch {
  KtShaderGlobals* sg;
  const KtRay* ray;
  ScatterSegmentList* segments;
  VolumeResult* result;
  std::vector<DeepVolumeSample>* deep;  // null for flat output
  MemPool* pool;                        // the thread's sample pool
};

// Marches [a0, b0] through the count volumes of `active`; the transmittance carries over from
// the stretches before through result.opacity. True when the ray has become opaque (or volumes
// are ignored), and nothing behind can be seen.
bool MarchVolumeInterval(const VolumeMarch& march, VolumeObject* const* active, int count, float a0,
                         float b0);

}  // namespace kivrel
