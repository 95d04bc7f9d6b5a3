// Nodes of the four-wide hierarchy. A node holds four child lanes side by side so that one
// slab test serves all four; a two-key node holds each lane's box at both keys of its tree.
#pragma once

#include <cfloat>
#include <cstdint>

namespace kivrel {

// Planes of a box, in row order: min x, max x, min y, max y, min z, max z.
enum BoxPlane : uint32_t { kMinX, kMaxX, kMinY, kMaxY, kMinZ, kMaxZ };

constexpr uint32_t kEmptyChild = 0xFFFFFFFFu;
constexpr uint16_t kEmptyCount = 0xFFFF;
// The most members or packets one leaf lane holds; larger unsplittable ranges are halved.
constexpr uint32_t kMaxLeafCount = 65534;

// bounds[plane * Keys + key][lane]. An inner lane has count 0 and the node index in child, a
// leaf lane its size and its first packet (or member position), an empty lane kEmptyCount,
// kEmptyChild and planes that no ray can enter. order[octant] lists the lanes front to back
// for a ray whose negative direction components set bits 0 (x), 1 (y), 2 (z), two bits a lane.
template <int Keys>
struct alignas(64) BvhNode {
  float bounds[6 * Keys][4];
  uint32_t child[4];
  uint16_t count[4];
  uint8_t order[8];

  static float& Row(BvhNode& n, uint32_t plane, uint32_t key, uint32_t lane) {
    return n.bounds[plane * Keys + key][lane];
  }
  void clearLane(uint32_t lane) {
    for (uint32_t p = 0; p < 6; ++p)
      for (uint32_t k = 0; k < Keys; ++k) bounds[p * Keys + k][lane] = (p & 1) ? -FLT_MAX : FLT_MAX;
    child[lane] = kEmptyChild;
    count[lane] = kEmptyCount;
  }
};

using BVHNode = BvhNode<1>;
using BVHMotionNode = BvhNode<2>;
static_assert(sizeof(BVHNode) == 128 && sizeof(BVHMotionNode) == 256);

// The lane order of a node whose lanes have no spatial order (a single leaf, halves of a
// giant leaf): as stored for rays going up in x, reversed for rays going down.
constexpr uint8_t kPlainOrder = 0xE4, kReversedOrder = 0x1B;

// One finished tree: exact-size, 64-byte aligned nodes, root at node 0.
template <int Keys>
struct BvhTree {
  BvhNode<Keys>* nodes = nullptr;
  uint32_t node_count = 0;
};

}  // namespace kivrel
