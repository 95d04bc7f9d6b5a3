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

// The most leaf lanes of a tree walked flat, and the most inner lanes below its root.
constexpr uint32_t kFlatLeaves = 8;
constexpr uint32_t kFlatInner = 4;

struct FlatTree {
  // groups[0] and groups[1] hold the leaf lanes four to a group, groups[2] the inner lanes
  // below the root, as nodes whose lanes the slab test reads; the lanes past the last are empty.
  BvhNode<1> groups[3];
  uint32_t leaf_count;
  uint32_t leaf_groups;  // 1 or 2
  uint32_t inner_count;  // 0 to 4
  // For each octant, [0] for ordinary rays and [1] for shadow rays from a shading point (which
  // take the lanes of every node back to front): the leaves (by their place in the groups) in
  // the order the tree's walk pops them, and before each, as bits, the inner lanes that the walk
  // pops after the leaf before it.
  uint8_t order[8][2][kFlatLeaves];
  uint8_t opened[8][2][kFlatLeaves];
};

// The table of a finished tree, or null for a tree of more leaves or inner lanes than the
// table holds (or when it cannot be allocated). Freed with FreeFlatTree.
FlatTree* MakeFlatTree(const BvhTree<1>& tree);
void FreeFlatTree(FlatTree* flat);

// Walks the tree through its table, as TraverseTree walks it, and counts the nodes it would
// have read: the root, and every inner lane it would have taken.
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
  alignas(16) float entry[kFlatLeaves], inner_entry[kFlatInner];
  int met = 0;
  for (uint32_t g = 0; g < flat.leaf_groups; ++g) {
    FloatSIMD t0;
    met |= slabs.hit(flat.groups[g], planes, m, &t0) << (4 * g);
    t0.store(entry + 4 * g);
  }
  int inner = 0;
  if (flat.inner_count) {
    FloatSIMD t0;
    inner = slabs.hit(flat.groups[2], planes, m, &t0);
    t0.store(inner_entry);
  }
  if (!met && !inner) return;
  const bool reverse = ray->shadow_from_point != 0;
  const uint8_t* order = flat.order[slabs.octant][reverse];
  const uint8_t* opened = flat.opened[slabs.octant][reverse];
  for (uint32_t k = 0; k < flat.leaf_count; ++k) {
    // An inner lane is taken when its box is met and entered before the nearest hit so far.
    for (int i = opened[k] & inner; i; i &= i - 1)
      if (inner_entry[__builtin_ctz(i)] < m) count_node();
    const uint32_t leaf = order[k];
    // A leaf lane the ray misses, or enters past the nearest hit, is passed over, as are
    // those below an inner lane passed over: their boxes lie inside its own.
    if (!((met >> leaf) & 1) || !(entry[leaf] < m)) continue;
    const BvhNode<1>& group = flat.groups[leaf / 4];
    const uint32_t count = group.count[leaf % 4];
    tally.tests += count;
    traversal::TestLeaf(set, group.child[leaf % 4], count, LeafRay{obj, ray, hits, entry[leaf], 0, 0.0f},
                        state);
    if (hits->done) return;
    m = hits->max_t;
  }
}

}  // namespace kivrel
