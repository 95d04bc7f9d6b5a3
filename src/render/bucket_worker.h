// The steps of a bucket worker that stand on their own: clipping a claimed bucket to the
// render region, and the split of its padded pixels between the workers inside it.
#pragma once

#include <cstdint>

namespace kivrel {

struct BucketRenderState;

struct BucketRect {
  int32_t x, y, width, height;
};
struct PixelRegion {
  int32_t min_x, min_y, max_x, max_y;  // inclusive
};

// Clips the bucket to the region; false when nothing of it is left.
bool ClipBucketToRegion(BucketRect* bucket, const PixelRegion& region);

// Aims the state at the bucket padded by reach pixels. A progressive pass (aa_samples < 0)
// renders one pixel per stride cell and widens the bounds to the stride grid.
void SetUpPixelSplit(BucketRenderState* state, const BucketRect& bucket, int32_t reach, int32_t aa_samples,
                     int32_t aa_per_axis);

}  // namespace kivrel
