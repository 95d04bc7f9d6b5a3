// The accelerator of a points node: a list or hierarchy over its packets of spheres, disks or quads.
#pragma once

#include <cstdint>

typedef struct KtNode KtNode;

namespace kivrel {

class Accel;
struct PointsData;

// The shape's createAccel slot: null only when the node has nothing it could build from.
Accel* PointsCreateAccel(KtNode* node, uint8_t tid);
// The same over a record: an empty accelerator when it has nothing to intersect or its arrays
// were released by an earlier packing, a list of one packet packed at once, else an unbuilt
// hierarchy; null for an unknown kind or when memory runs out (after the message).
Accel* PointsAccelOver(PointsData* d);

}  // namespace kivrel
