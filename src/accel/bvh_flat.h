// Small static trees as flat tables. A tree of a few leaves (an object list of a handful of
// members, a small mesh) spends most of a walk on its set-up and on the branches of its two or
// three nodes. Its leaf boxes are tested all at once instead, and the leaves the ray meets are
// taken in the order in which the tree's walk takes them, octant by octant. The leaves tested
// and their order are those of the walk, and so is every hit:
//  - an inner lane's box holds its children's, and a slab distance is monotonic in the plane,
//    so a leaf box that the ray meets has ancestors that it meets too;
//  - the walk takes a leaf when its entry lies no farther than the nearest hit so far, as here;
//  - the limit of the parents' tests is never nearer than the current one.
#pragma once

#include <cstdint>

#include "accel/bvh_node.h"
#include "accel/bvh_traverse.h"

namespace kivrel {

// The most leaves a tree may have to be walked flat: two groups of four boxes.
constexpr uint32_t kFlatLeaves = 8;

struct FlatLeaves {
  // The leaf boxes four to a group, as nodes whose lanes the slab test reads; the lanes past
  // the last leaf are empty.
  BvhNode<1> groups[2];
  uint32_t group_count;
  uint32_t leaf_count;
  // Each octant's leaves (by their place in the groups) in the walk's order for ordinary rays;
  // shadow rays from a shading point take them back to front.
  uint8_t order[8][kFlatLeaves];
  // The inverse: each place's position in the octant's order.
  uint8_t rank[8][kFlatLeaves];
};

// The table of a finished tree, or null for one of more leaves than the table holds (or when
// it cannot be allocated). Freed with FreeFlatLeaves.
FlatLeaves* MakeFlatLeaves(const BvhTree<1>& tree);
void FreeFlatLeaves(FlatLeaves* flat);

// Walks the tree through its table, as TraverseTree walks it.
template <class Set>
void TraverseFlat(const FlatLeaves& flat, const Set& set, ObjectRef* obj, const IsectRay* ray,
                  HitList* hits) {
  float m = hits->max_t;
  // The walk takes its root as an entry at distance 0.
  if (!ray->finite() || !(0.0f <= m)) return;
  const traversal::RaySlabs slabs(ray);
  const traversal::Planes<1> planes{FloatSIMD(1.0f), FloatSIMD(0.0f)};
  const auto state = traversal::PrepareRay(set, ray, obj, hits);
  // The nodes the walk reads are the table's groups of boxes.
  traversal::Tally tally(ray->stats);
  tally.nodes = flat.group_count;
  alignas(16) float entry[kFlatLeaves];
  int met = 0;
  for (uint32_t g = 0; g < flat.group_count; ++g) {
    FloatSIMD t0;
    met |= slabs.hit(flat.groups[g], planes, m, &t0) << (4 * g);
    t0.store(entry + 4 * g);
  }
  met &= (1 << flat.leaf_count) - 1;
  if (!met) return;
  // The leaves met, as bits of their positions in the octant's order, so that the walk visits
  // only those: a ray meets one or two of a list's members, not all of them.
  const uint8_t* rank = flat.rank[slabs.octant];
  uint32_t pending = 0;
  for (uint32_t left = uint32_t(met); left; left &= left - 1) pending |= 1u << rank[__builtin_ctz(left)];
  const uint8_t* order = flat.order[slabs.octant];
  const bool reverse = ray->shadow_from_point != 0;
  while (pending) {
    const uint32_t k = reverse ? 31 - __builtin_clz(pending) : __builtin_ctz(pending);
    pending &= ~(1u << k);
    const uint32_t leaf = order[k];
    if (!(entry[leaf] <= m)) continue;
    const BvhNode<1>& group = flat.groups[leaf / 4];
    const uint32_t count = group.count[leaf % 4], first = group.child[leaf % 4];
    tally.tests += count;
    traversal::TestLeaf(set, first, count, LeafRay{obj, ray, hits, entry[leaf], 0, 0.0f}, state);
    if (hits->done) return;
    m = hits->max_t;
  }
}

}  // namespace kivrel
