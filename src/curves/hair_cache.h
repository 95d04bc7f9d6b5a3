// The direct diffuse light of hair, cached per curve at the ends of its segments: the light
// changes slowly along a strand, so one light loop per segment end serves every sample that
// hits the curve, by interpolation along the hit segment.
#pragma once

#include "trace/shape_record.h"

namespace kivrel {

// Frees the cache of a curves shape, if it has one.
void HairDiffuseCacheRelease(KtShapeData* shape);
// Registers the curves' part of the universe's cache flush: KI_CACHE_HAIR_DIFFUSE frees the
// cache of every curves shape, and the next diffuse hit fills it again.
void InstallHairCacheFlush();

}  // namespace kivrel
