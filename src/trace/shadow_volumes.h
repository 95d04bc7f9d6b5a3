// The volume segments of a shadow ray.
#pragma once

#include <cstdint>

#include "accel/hit_list.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"

namespace kivrel {

// Folds the volumes of the list into the volume opacity vo; false when they block the path.
bool ShadowThroughVolumes(const KtRay* ray, HitList* list, KtRGB* vo);

}  // namespace kivrel
