#include "accel/bvh_flat.h"

#include <new>

#include "core/memory.h"

namespace kivrel {
namespace {

// The most lanes, inner and leaf, below the root of a tree that may be walked flat.
constexpr uint32_t kFlatLanes = kFlatLeaves + kFlatInner;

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
  uint32_t place[kFlatLanes], leaves = 0, inner = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const bool leaf = lanes[k].node->count[lanes[k].lane] != 0;
    place[k] = leaf ? leaves++ : inner++;
  }
  if (leaves == 0 || leaves > kFlatLeaves || inner > kFlatInner) return nullptr;
  auto* flat = static_cast<FlatTree*>(AllocAligned(sizeof(FlatTree), alignof(FlatTree)));
  if (!flat) return nullptr;
  new (flat) FlatTree{};
  flat->leaf_count = leaves;
  flat->leaf_groups = (leaves + 3) / 4;
  flat->inner_count = inner;
  for (BvhNode<1>& g : flat->groups)
    for (uint32_t lane = 0; lane < 4; ++lane) g.clearLane(lane);
  for (uint32_t k = 0; k < count; ++k) {
    const BvhNode<1>& from = *lanes[k].node;
    const uint32_t source = lanes[k].lane;
    const bool leaf = from.count[source] != 0;
    BvhNode<1>& g = flat->groups[leaf ? place[k] / 4 : 2];
    const uint32_t lane = leaf ? place[k] % 4 : place[k];
    for (uint32_t p = 0; p < 6; ++p) g.bounds[p][lane] = from.bounds[p][source];
    g.child[lane] = from.child[source];
    g.count[lane] = from.count[source];
  }
  const auto place_of = [&](const Lane& l) {
    for (uint32_t k = 0; k < count; ++k)
      if (lanes[k].node == l.node && lanes[k].lane == l.lane) return place[k];
    return 0u;
  };
  for (uint32_t octant = 0; octant < 8; ++octant)
    for (int reverse = 0; reverse < 2; ++reverse) {
      Lane seen[kFlatLanes];
      uint32_t n = 0, k = 0, pending = 0;
      CollectLanes(tree, 0, octant, reverse != 0, 0, seen, &n);
      for (uint32_t i = 0; i < n; ++i) {
        if (seen[i].node->count[seen[i].lane] == 0) {
          pending |= 1u << place_of(seen[i]);
          continue;
        }
        flat->order[octant][reverse][k] = uint8_t(place_of(seen[i]));
        flat->opened[octant][reverse][k] = uint8_t(pending);
        pending = 0;
        ++k;
      }
    }
  return flat;
}

void FreeFlatTree(FlatTree* flat) { FreeAligned(flat); }

}  // namespace kivrel
