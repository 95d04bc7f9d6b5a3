// The traversal of one tree, a template over the primitive set so that its leaf test inlines.
// Static trees test the stored planes; two-key trees blend each plane between the tree's keys
// by the ray's fraction first.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "accel/bvh_node.h"
#include "accel/hit_list.h"
#include "accel/ray.h"
#include "core/stats.h"
#include "math/simd.h"

namespace kivrel {

// What a leaf test receives besides its packets: entry is the distance at which the ray
// entered the leaf's box (object lists defer members with it); two-key tests read the key
// interval and the weight of its second key.
struct LeafRay {
  ObjectRef* obj;
  const IsectRay* ray;
  HitList* hits;
  float entry;
  uint32_t interval;
  float fraction;
};

// What a walk asks the memory for ahead of its use, by the primitive set's choice: nothing; the
// node or leaf data of each lane it pushes; or the child nodes of every lane as soon as it reads
// a node, before it knows which lanes the ray meets, and the leaf data of each leaf lane it
// pushes. Asking for the leaves of lanes the ray misses as well cost more bandwidth than it
// saved once several threads shared the memory.
enum class Prefetch { kNone, kPushed, kChildren };

// Where a leaf's data lies, as a set gives it for the walk to ask for. The walk issues the
// prefetches itself: a set's function that did nothing else would look free of effects to the
// compiler, which drops the call before it inlines it.
struct LeafLines {
  const void* begin;
  uint32_t bytes;
};

// Pending entries grow by at most three a level; halved giant leaves reach below depth 63.
constexpr uint32_t kTraversalStack = 256;

namespace traversal {

struct Entry {
  float t;
  uint32_t count;  // 0 for an inner node
  uint32_t child;
};

template <int Keys>
struct Planes {
  FloatSIMD w0, w1;  // key weights of a two-key tree

  FloatSIMD row(const BvhNode<Keys>& n, uint32_t plane) const {
    if constexpr (Keys == 1) {
      return FloatSIMD::load(n.bounds[plane]);
    } else {
      return FloatSIMD::load(n.bounds[plane * 2 + 1]) * w1 + FloatSIMD::load(n.bounds[plane * 2]) * w0;
    }
  }
};

// What a set's leaves share for one ray, prepared once for each accelerator call: sets that
// have a prepareRay (the ray's frame, say) get it with every leaf, the others nothing.
struct NoRayState {};

template <class Set>
auto PrepareRay(const Set& set, const IsectRay* ray, ObjectRef* obj, HitList* hits) {
  if constexpr (requires { set.prepareRay(ray, obj, hits); })
    return set.prepareRay(ray, obj, hits);
  else
    return NoRayState{};
}

// The shared state of a walk, made when the walk reaches its first leaf: a ray that enters an
// instance's box often leaves it without meeting any leaf's, and then pays nothing for it. A
// set's state reads only the ray and the object reference, which are the same at every leaf.
template <class Set>
class LazyRayState {
  using State = decltype(PrepareRay(std::declval<const Set&>(), nullptr, nullptr, nullptr));

 public:
  LazyRayState(const Set& set, const IsectRay* ray, ObjectRef* obj, HitList* hits)
      : set_(set), ray_(ray), obj_(obj), hits_(hits) {}
  [[gnu::always_inline]] const State& get() {
    if (!state_) state_.emplace(PrepareRay(set_, ray_, obj_, hits_));
    return *state_;
  }

 private:
  const Set& set_;
  const IsectRay* ray_;
  ObjectRef* obj_;
  HitList* hits_;
  std::optional<State> state_;
};

template <class Set, class State>
[[gnu::always_inline]] inline void TestLeaf(const Set& set, uint32_t first, uint32_t count,
                                            const LeafRay& leaf, const State& state) {
  if constexpr (std::is_same_v<State, NoRayState>)
    set.intersectLeaf(first, count, leaf);
  else
    set.intersectLeaf(first, count, leaf, state);
}

// The walk's share of the statistics report: counted in registers, added to the thread's
// block once a walk, on every way out. The block is the calling thread's own, not the one the
// ray names: a host thread may trace rays that carry a worker's index. The tracer looks it up
// once a ray and hands it down with the ray.
struct Tally {
  explicit Tally(ThreadStats* block) : block(block) {}
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  ThreadStats* block;
  uint64_t nodes = 0;  // inner nodes whose children were tested
  uint64_t tests = 0;  // primitives handed to leaf tests
  [[gnu::always_inline]] ~Tally() {
    ThreadStats* s = block ? block : GetThreadStats();
    if (!s) return;
    if (s->shared) {
      StatAdd<uint64_t>(s, s->bvh_visits, 1);
      StatAdd(s, s->bvh_traversals, nodes);
      StatAdd(s, s->bvh_tests, tests);
      return;
    }
    s->bvh_visits += 1;
    s->bvh_traversals += nodes;
    s->bvh_tests += tests;
  }
};

// The ray as the slab test reads it: origin, reciprocals rounded down and up, and which plane
// of each axis is met first.
struct RaySlabs {
  FloatSIMD ox, oy, oz, rx, ry, rz, ux, uy, uz, tmin;
  uint32_t octant, nx, fx, ny, fy, nz, fz;

  [[gnu::always_inline]] explicit RaySlabs(const IsectRay* ray)
      : ox(ray->origin.x),
        oy(ray->origin.y),
        oz(ray->origin.z),
        rx(ray->inv_dir.x),
        ry(ray->inv_dir.y),
        rz(ray->inv_dir.z),
        ux(ray->invDirUp(0)),
        uy(ray->invDirUp(1)),
        uz(ray->invDirUp(2)),
        tmin(ray->mindist) {
    const uint32_t sx = ray->inv_dir.x < 0, sy = ray->inv_dir.y < 0, sz = ray->inv_dir.z < 0;
    octant = sx | sy << 1 | sz << 2;
    nx = kMinX + sx, fx = kMaxX - sx, ny = kMinY + sy, fy = kMaxY - sy, nz = kMinZ + sz, fz = kMaxZ - sz;
  }

  // The lanes whose boxes the ray meets before m, as bits; t0 receives each lane's entry
  // distance. The running value is the second operand of max and min, which keep it when a
  // term is not a number (a plane through the origin met with an infinite reciprocal).
  template <int Keys>
  [[gnu::always_inline]] int hit(const BvhNode<Keys>& node, const Planes<Keys>& planes, float m,
                                 FloatSIMD* t0) const {
    FloatSIMD near = max((planes.row(node, nx) - ox) * rx, tmin);
    near = max((planes.row(node, ny) - oy) * ry, near);
    near = max((planes.row(node, nz) - oz) * rz, near);
    FloatSIMD far = min((planes.row(node, fx) - ox) * ux, FloatSIMD(m));
    far = min((planes.row(node, fy) - oy) * uy, far);
    far = min((planes.row(node, fz) - oz) * uz, far);
    *t0 = near;
    return (near <= far).BitVector();
  }
};

// Asks for every line of a block.
[[gnu::always_inline]] inline void PrefetchBytes(const void* begin, uint32_t bytes) {
  for (uint32_t line = 0; line < bytes; line += 64)
    __builtin_prefetch(static_cast<const char*>(begin) + line);
}

// Asks for the leaf data of one lane.
template <class Set>
[[gnu::always_inline]] inline void PrefetchLeaf(const Set& set, uint32_t count, uint32_t child) {
  const LeafLines leaf = set.leafLines(child, count);
  PrefetchBytes(leaf.begin, leaf.bytes);
}

// Asks for the node or the leaf data of one lane.
template <class Set, int Keys>
[[gnu::always_inline]] inline void PrefetchLane(const Set& set, const BvhNode<Keys>* nodes, uint32_t count,
                                                uint32_t child) {
  if (count)
    PrefetchLeaf(set, count, child);
  else
    PrefetchBytes(&nodes[child], sizeof(BvhNode<Keys>));
}

// The child nodes of a node, asked for as soon as the node is read: the nearest, taken at once,
// then loads while the slab test and the pushes run, not after the branches on which lanes the
// ray meets.
template <int Keys>
[[gnu::always_inline]] inline void PrefetchChildNodes(const BvhNode<Keys>* nodes, const BvhNode<Keys>& node) {
  for (int lane = 0; lane < 4; ++lane)
    if (node.count[lane] == 0) PrefetchBytes(&nodes[node.child[lane]], sizeof(BvhNode<Keys>));
}

// What a walk asks for of a lane it is about to push, by the set's choice.
template <class Set, int Keys>
[[gnu::always_inline]] inline void PrefetchPushed(const Set& set, const BvhNode<Keys>* nodes, uint32_t count,
                                                  uint32_t child) {
  if constexpr (Set::kPrefetch == Prefetch::kPushed) {
    PrefetchLane(set, nodes, count, child);
  } else if constexpr (Set::kPrefetch == Prefetch::kChildren) {
    if (count != 0) PrefetchLeaf(set, count, child);
  }
}

// Pushes the node's lanes that the ray meets (hit, not 0), so that the nearest (for ordinary
// rays) or the farthest (for shadow rays from a shading point, reverse) would be popped first,
// except that lane itself: it is handed back in *next (false when no lane is met), so that the
// walk goes on from registers rather than reloading what it has just stored. The lanes are
// taken in the order byte's order and the search ends with the last lane met; a single lane
// met, the usual case, needs no search, since it is the one handed back in either order.
template <class Set, int Keys>
[[gnu::always_inline]] inline bool PushLanes(const Set& set, const BvhNode<Keys>* nodes,
                                             const BvhNode<Keys>& node, uint32_t order, bool reverse, int hit,
                                             const float* entry, Entry* stack, uint32_t& sp, Entry* next) {
  if (!(hit & (hit - 1))) {
    const uint32_t lane = uint32_t(__builtin_ctz(uint32_t(hit)));
    if (node.count[lane] == kEmptyCount) return false;
    PrefetchPushed(set, nodes, node.count[lane], node.child[lane]);
    *next = {entry[lane], node.count[lane], node.child[lane]};
    return true;
  }
  bool first = true;
  for (int i = 3; i >= 0 && hit; --i) {
    const uint32_t lane = (order >> (2 * (reverse ? 3 - i : i))) & 3;
    if (!((hit >> lane) & 1)) continue;
    hit &= ~(1 << lane);
    if (node.count[lane] == kEmptyCount) continue;
    PrefetchPushed(set, nodes, node.count[lane], node.child[lane]);
    if (!first) stack[sp++] = *next;
    *next = {entry[lane], node.count[lane], node.child[lane]};
    first = false;
  }
  return !first;
}

}  // namespace traversal

// Walks a tree front to back for ordinary rays and back to front for shadow rays from a
// shading point, whose any hit ends the search.
template <class Set, int Keys>
void TraverseTree(const BvhNode<Keys>* nodes, const Set& set, ObjectRef* obj, const IsectRay* ray,
                  HitList* hits, uint32_t interval, float fraction) {
  using namespace traversal;
  if (!nodes || !ray->finite()) return;
  const RaySlabs slabs(ray);
  const bool reverse = ray->shadow_from_point != 0;
  const Planes<Keys> planes{FloatSIMD(1.0f - fraction), FloatSIMD(fraction)};
  LazyRayState<Set> state(set, ray, obj, hits);

  Tally tally(ray->stats);
  Entry stack[kTraversalStack];
  uint32_t sp = 0;
  float m = hits->max_t;
  // The entry to take next, held apart from the stack: after a node, the lane that would have
  // been popped next.
  Entry e = {0.0f, 0, 0};
  for (;;) {
    // An entry at the far limit still counts: a hit there is one the list takes.
    if (e.t <= m) {
      if (e.count) {
        tally.tests += e.count;
        TestLeaf(set, e.child, e.count, LeafRay{obj, ray, hits, e.t, interval, fraction}, state.get());
        if (hits->done) return;
        m = hits->max_t;
      } else {
        const BvhNode<Keys>& node = nodes[e.child];
        ++tally.nodes;
        if constexpr (requires { set.countNodeVisit(); }) set.countNodeVisit();
        if constexpr (Set::kPrefetch == Prefetch::kChildren) PrefetchChildNodes(nodes, node);
        FloatSIMD t0;
        const int hit = slabs.hit(node, planes, m, &t0);
        alignas(16) float entry[4];
        t0.store(entry);
        if (hit && PushLanes(set, nodes, node, node.order[slabs.octant], reverse, hit, entry, stack, sp, &e))
          continue;
      }
    }
    if (!sp) return;
    e = stack[--sp];
  }
}

}  // namespace kivrel
