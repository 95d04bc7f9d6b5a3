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

struct Curves;
// The same over a record, with the node's "mode" where its value block keeps it (null reads
// as ribbon).
Accel* CurvesCreateAccelFor(Curves* rec, const uint8_t* mode);

}  // namespace kivrel
