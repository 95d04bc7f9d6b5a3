// The accelerator of a curves node: its segments fitted with cylinders, packed in fours and
// held in a hierarchy, or in a plain list when there are few of them.
#pragma once

#include <cstdint>

#include "scene/node.h"

namespace kivrel {

class Accel;

// The createAccel method of the curves type: the node's accelerator, or null when it has
// nothing to intersect or its packets could not be allocated.
Accel* CurvesCreateAccel(KtNode* node, uint8_t tid);

}  // namespace kivrel
