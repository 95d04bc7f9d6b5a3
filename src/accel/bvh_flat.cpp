#include "accel/bvh_flat.h"

#include <new>

#include "core/memory.h"

namespace kivrel {
namespace {

struct Lane {
  const BvhNode<1>* node;
  uint32_t lane;
};

// The lanes below node n in the order the walk pops them for the octant: the lanes of a node by
// its order for the octant (back to front with `reverse`), each inner lane followed by its
// subtree before the next lane. False once there are more than the table holds, or for a tree
// that is not one.
bool CollectLanes(const BvhTree<1>& tree, uint32_t n, uint32_t octant, bool reverse, uint32_t depth,
                  Lane* out, uint32_t* count) {
  if (n >= tree.node_count || depth > kTraversalStack) return false;
  const BvhNode<1>& node = tree.nodes[n];
  const uint32_t order = node.order[octant];
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t lane = (order >> (2 * (reverse ? 3 - i : i))) & 3;
    if (node.count[lane] == kEmptyCount) continue;
    if (*count == kFlatLanes) return false;
    out[(*count)++] = {&node, lane};
    if (node.count[lane] == 0 &&
        !CollectLanes(tree, node.child[lane], octant, reverse, depth + 1, out, count))
      return false;
  }
  return true;
}

}  // namespace

FlatTree* MakeFlatTree(const BvhTree<1>& tree) {
  if (!tree.nodes || !tree.node_count) return nullptr;
  // The lanes in the order of octant 0 name the table's places; every octant reorders them.
  Lane lanes[kFlatLanes];
  uint32_t count = 0;
  if (!CollectLanes(tree, 0, 0, false, 0, lanes, &count) || count == 0) return nullptr;
  auto* flat = static_cast<FlatTree*>(AllocAligned(sizeof(FlatTree), alignof(FlatTree)));
  if (!flat) return nullptr;
  new (flat) FlatTree{};
  flat->lane_count = count;
  flat->group_count = (count + 3) / 4;
  for (BvhNode<1>& g : flat->groups)
    for (uint32_t lane = 0; lane < 4; ++lane) g.clearLane(lane);
  for (uint32_t k = 0; k < count; ++k) {
    BvhNode<1>& g = flat->groups[k / 4];
    const BvhNode<1>& from = *lanes[k].node;
    const uint32_t lane = k % 4, source = lanes[k].lane;
    for (uint32_t p = 0; p < 6; ++p) g.bounds[p][lane] = from.bounds[p][source];
    g.child[lane] = from.child[source];
    g.count[lane] = from.count[source];
  }
  for (uint32_t octant = 0; octant < 8; ++octant)
    for (int reverse = 0; reverse < 2; ++reverse) {
      Lane seen[kFlatLanes];
      uint32_t n = 0;
      CollectLanes(tree, 0, octant, reverse != 0, 0, seen, &n);
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t place = 0; place < count; ++place)
          if (seen[k].node == lanes[place].node && seen[k].lane == lanes[place].lane)
            flat->order[octant][reverse][k] = uint8_t(place);
    }
  return flat;
}

void FreeFlatTree(FlatTree* flat) { FreeAligned(flat); }

}  // namespace kivrel
