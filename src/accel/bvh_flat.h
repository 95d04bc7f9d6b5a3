// Small static trees as flat tables. A tree of a few nodes (the object list of a handful of
// members, a small mesh) spends most of a walk on its set-up and on the branches of its two or
// three nodes. The boxes of all lanes below its root are tested at once instead, and the lanes
// the ray meets are taken in the order in which the tree's walk pops them, octant by octant.
// The leaves tested, their order and entries, the nodes counted and every hit are those of the
// walk:
//  - an inner lane's box holds its children's, and a slab distance is monotonic in the plane,
//    so a lane that the ray meets has ancestors that it meets, entered no later;
//  - the walk takes a lane when its entry lies before the nearest hit so far, as here;
//  - the limit of a parent's test is never nearer than the current one.
#pragma once

#include <cstdint>

#include "accel/bvh_node.h"
#include "accel/bvh_traverse.h"

namespace kivrel {

// The most lanes, inner and leaf, below the root of a tree walked flat: three groups of four
// boxes.
constexpr uint32_t kFlatLanes = 12;

struct FlatTree {
  // The lanes below the root four to a group, as nodes whose lanes the slab test reads: an
  // inner lane keeps count 0, a leaf lane its count and first member; the lanes past the last
  // are empty.
  BvhNode<1> groups[kFlatLanes / 4];
  uint32_t group_count;
  uint32_t lane_count;
  // Each octant's lanes (by their place in the groups) in the order in which the tree's walk
  // pops them, an inner lane before its subtree: [octant][0] for ordinary rays, [octant][1] for
  // shadow rays from a shading point, which take the lanes of every node back to front.
  uint8_t order[8][2][kFlatLanes];
};

// The table of a finished tree, or null for one of more lanes than the table holds (or when it
// cannot be allocated). Freed with FreeFlatTree.
FlatTree* MakeFlatTree(const BvhTree<1>& tree);
void FreeFlatTree(FlatTree* flat);

// Walks the tree through its table, as TraverseTree walks it, and counts the nodes it would
// have read: the root, and every inner lane taken.
template <class Set>
void TraverseFlat(const FlatTree& flat, const Set& set, ObjectRef* obj, const IsectRay* ray, HitList* hits) {
  float m = hits->max_t;
  // The walk takes its root as an entry at distance 0.
  if (!ray->finite() || !(0.0f < m)) return;
  const traversal::RaySlabs slabs(ray);
  const traversal::Planes<1> planes{FloatSIMD(1.0f), FloatSIMD(0.0f)};
  const auto state = traversal::PrepareRay(set, ray, obj, hits);
  traversal::Tally tally(ray->stats);
  const auto count_node = [&] {
    ++tally.nodes;
    if constexpr (requires { set.countNodeVisit(); }) set.countNodeVisit();
  };
  count_node();
  alignas(16) float entry[kFlatLanes];
  int met = 0;
  for (uint32_t g = 0; g < flat.group_count; ++g) {
    FloatSIMD t0;
    met |= slabs.hit(flat.groups[g], planes, m, &t0) << (4 * g);
    t0.store(entry + 4 * g);
  }
  if (!met) return;
  const uint8_t* order = flat.order[slabs.octant][ray->shadow_from_point != 0];
  for (uint32_t k = 0; k < flat.lane_count; ++k) {
    const uint32_t at = order[k];
    // A lane the ray misses, or enters past the nearest hit, hides its subtree as well: the
    // boxes below lie inside its own.
    if (!((met >> at) & 1) || !(entry[at] < m)) continue;
    const BvhNode<1>& group = flat.groups[at / 4];
    const uint32_t count = group.count[at % 4];
    if (count == 0) {
      count_node();
      continue;
    }
    tally.tests += count;
    traversal::TestLeaf(set, group.child[at % 4], count, LeafRay{obj, ray, hits, entry[at], 0, 0.0f}, state);
    if (hits->done) return;
    m = hits->max_t;
  }
}

}  // namespace kivrel
