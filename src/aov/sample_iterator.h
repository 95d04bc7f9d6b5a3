// The walk over the samples around an output pixel that filters and raw drivers read (the
// public calls are in ki/sample_iterator.h). It reads one worker's sample buffer through a
// reading cursor and places each sample by its AA_offset value.
#pragma once

#include "aov/aov_storage.h"
#include "ki/sample_iterator.h"

struct KtAOVSampleIterator {
  const kivrel::AOVSlot* slot = nullptr;  // the bound AOV
  int32_t x = 0, y = 0;
  int32_t radius = 0;       // neighbour pixels on each side within reach
  float half_width = 0.5f;  // acceptance half width, in pixels
  KtPoint2 offset = {0, 0};
  float inv_density = 1;
  const uint8_t* value = nullptr;  // the bound AOV in the current sample, or null
  int32_t dx = 0, dy = 0;          // the pixel being walked, relative to (x, y)
  kivrel::AOVSampleCursor cursor;  // a reading cursor; its x, y are the pixel being walked
  kivrel::AOVLayout* layout = nullptr;
  const kivrel::AOVSlot* aa_offset = nullptr;  // where each sample's position lies
};

namespace kivrel {

// Binds an iterator to a buffer and a slot and aims it at pixel (x, y).
void AOVSampleIteratorInit(KtAOVSampleIterator* it, AOVSampleBuffer* buffer, AOVLayout* layout,
                           const AOVSlot* slot, const AOVSlot* aa_offset, int32_t radius, float half_width,
                           int32_t x, int32_t y);
// As KiAOVSampleIteratorGetNext, accepting only samples within the disk of the half width.
bool AOVSampleIteratorNextInDisk(KtAOVSampleIterator* it);

}  // namespace kivrel
