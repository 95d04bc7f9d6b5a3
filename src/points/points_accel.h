// The accelerator of a points node: a list or hierarchy over its packets of spheres, disks or quads.
#pragma once

#include <cstdint>

typedef struct KtNode KtNode;

namespace kivrel {

class Accel;

// The shape's createAccel slot: null only when the node has nothing it could build from.
Accel* PointsCreateAccel(KtNode* node, uint8_t tid);

}  // namespace kivrel
