// Volumes along a ray: marching the stretches between surfaces, the steps where light can
// scatter, the distributions that pick scattering distances, and the direct and indirect light
// that the volumes send towards the ray origin. The deep twin also keeps the steps apart as
// depth samples for deep output. Everything runs on the tracing thread and its pools.
#pragma once

#include <cstdint>
#include <vector>

#include "accel/hit_list.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// What the volumes crossed by a ray add to it.
struct VolumeResult {
  KtRGB direct;            // emission, plus the direct light scattered towards the origin
  KtRGB indirect;          // indirect light scattered towards the origin
  KtRGB opacity;           // 1 - the transmittance of all volumes met so far
  KtRGB nonmatte_opacity;  // the part of the opacity caused by volumes that are not matte
};

// One step of a march in which light can scatter.
struct ScatterSegment {
  float t0, t1;
  int32_t deep_index;  // the step's deep sample; set by the deep march only
  float g;             // mean phase anisotropy of the scattering volumes of the step
  float cdf;           // running sum of the scattering weights, this segment included
  KtRGB sigma_t;       // extinction of the step
  KtRGB sigma_s;       // scattering of the non-matte volumes, times the transmittance up to t0
};

// Segments in ray order; the storage comes from the thread's sample pool.
struct ScatterSegmentList {
  ScatterSegment* data = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// One depth range of the volumes along a ray, for deep output.
struct DeepVolumeSample {
  KtRGB direct;
  KtRGB indirect;
  KtRGB opacity;           // (1 - transmittance of the step) x transmittance in front of it
  KtRGB nonmatte_opacity;  // the same for the non-matte volumes only
  float z_front, z_back;
};

// The deep result of one stretch; the sample storage is reused from ray to ray.
struct DeepVolumeResult {
  std::vector<DeepVolumeSample> samples;
  VolumeResult totals;
  float color_tolerance;
  float opacity_tolerance;
  float nonmatte_tolerance;
};

// Adds what the volumes of the list `volumes` contribute to the ray between t_from and t_to;
// a null list leaves `result` untouched.
void VolumeIntegrate(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, VolumeResult* result,
                     float t_from, float t_to);
// The same, keeping merged depth samples in `result`.
void VolumeIntegrateDeep(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes,
                         DeepVolumeResult* result, float t_from, float t_to);

}  // namespace kivrel
