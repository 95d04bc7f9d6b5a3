// The image-plane patterns of a render: the AA positions and the lens positions of the samples
// of a pixel, aa_per_axis squared points each, made by render setup for the pixel loop.
#pragma once

#include "sampling/patterns.h"

namespace kivrel {

struct SamplePatternHolder {
  PointArray points;  // empty when the pattern could not be built
};

}  // namespace kivrel
