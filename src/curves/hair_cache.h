// The direct diffuse light of hair, cached per curve at the ends of its segments: the light
// changes slowly along a strand, so one light loop per segment end serves every sample that
// hits the curve, by interpolation along the hit segment.
#pragma once

#include "trace/shape_record.h"

namespace kivrel {

// Frees the cache of a curves shape, if it has one.
void HairDiffuseCacheRelease(KtShapeData* shape);

}  // namespace kivrel
