#include "accel/bvh_flat.h"

#include <new>

#include "core/memory.h"

namespace kivrel {
namespace {

struct LeafLane {
  const BvhNode<1>* node;
  uint32_t lane;
};

// The leaf lanes below node n in the walk's order for the octant, as the walk pops them: the
// lanes of a node by its order for the octant, each inner lane's subtree before the next
// lane. False once there are more than the table holds, or for a tree that is not one.
bool CollectLeaves(const BvhTree<1>& tree, uint32_t n, uint32_t octant, uint32_t depth, LeafLane* out,
                   uint32_t* count) {
  if (n >= tree.node_count || depth > kTraversalStack) return false;
  const BvhNode<1>& node = tree.nodes[n];
  const uint32_t order = node.order[octant];
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t lane = (order >> (2 * i)) & 3;
    if (node.count[lane] == kEmptyCount) continue;
    if (node.count[lane] == 0) {
      if (!CollectLeaves(tree, node.child[lane], octant, depth + 1, out, count)) return false;
      continue;
    }
    if (*count == kFlatLeaves) return false;
    out[(*count)++] = {&node, lane};
  }
  return true;
}

}  // namespace

FlatLeaves* MakeFlatLeaves(const BvhTree<1>& tree) {
  if (!tree.nodes || !tree.node_count) return nullptr;
  // The leaves in the order of octant 0 name the table's places; every octant reorders them.
  LeafLane leaves[kFlatLeaves];
  uint32_t count = 0;
  if (!CollectLeaves(tree, 0, 0, 0, leaves, &count) || count == 0) return nullptr;
  auto* flat = static_cast<FlatLeaves*>(AllocAligned(sizeof(FlatLeaves), alignof(FlatLeaves)));
  if (!flat) return nullptr;
  new (flat) FlatLeaves{};
  flat->leaf_count = count;
  flat->group_count = (count + 3) / 4;
  for (BvhNode<1>& g : flat->groups)
    for (uint32_t lane = 0; lane < 4; ++lane) g.clearLane(lane);
  for (uint32_t k = 0; k < count; ++k) {
    BvhNode<1>& g = flat->groups[k / 4];
    const uint32_t lane = k % 4;
    for (uint32_t p = 0; p < 6; ++p) g.bounds[p][lane] = leaves[k].node->bounds[p][leaves[k].lane];
    g.child[lane] = leaves[k].node->child[leaves[k].lane];
    g.count[lane] = leaves[k].node->count[leaves[k].lane];
  }
  for (uint32_t octant = 0; octant < 8; ++octant) {
    LeafLane seen[kFlatLeaves];
    uint32_t n = 0;
    CollectLeaves(tree, 0, octant, 0, seen, &n);
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t place = 0; place < count; ++place)
        if (seen[k].node == leaves[place].node && seen[k].lane == leaves[place].lane) {
          flat->order[octant][k] = uint8_t(place);
          flat->rank[octant][place] = uint8_t(k);
        }
  }
  return flat;
}

void FreeFlatLeaves(FlatLeaves* flat) { FreeAligned(flat); }

}  // namespace kivrel
