// The light gathering that follows the marches of a ray.
#pragma once

#include <cstdint>

#include "trace/volumes/volume_march.h"

namespace kivrel {

// Adds to the march's result (and its deep samples) the direct light of `lights` and the
// indirect light that the march's scattering steps send towards the ray origin. Nothing for a
// shadow ray, without scattering steps, or with the atmosphere or the shaders ignored. The
// context's point and lights are put back.
void GatherScatteredLight(const VolumeMarch& march, KtNode** lights, int32_t light_count);

}  // namespace kivrel
