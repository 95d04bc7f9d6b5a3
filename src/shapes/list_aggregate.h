// The members of a list aggregate as a primitive set of the list and hierarchy accelerators.
// Every member is visited through the member rules of tracing; curves members may be left to
// the tracing code, which intersects them after the accelerators return.
#pragma once

#include <cstdint>
#include <span>

#include "accel/bvh_traverse.h"
#include "accel/prim_set.h"
#include "ki/node_entry.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {

struct ListAggregate {
  static constexpr uint32_t kPacket = 1;
  static constexpr uint32_t kMaxLeaf = 1;  // every member is its own leaf
  static constexpr float kTraversalCost = 0.05f;
  static constexpr Prefetch kPrefetch = Prefetch::kNone;
  static constexpr bool kLogListBuild = true;

  uint32_t nobjects;  // distinct members
  uint32_t nkeys;     // their common motion keys, 1 when they share none
  KtNode** objects;   // in the accelerator's order: nkeys - 1 runs of nobjects when moving
  KtNode** members;   // in the order they were handed over
  uint64_t objects_size;
  // Beside objects once an accelerator has committed its order (null before): each slot's
  // shape record, in the same block. A visit takes the record from here while the node still
  // holds it, instead of finding it through the node's type on every ray.
  KtShapeData** records;

  uint32_t count() const { return nobjects; }
  uint32_t keys() const { return nkeys; }
  KtBBox bounds(uint32_t i, uint32_t key) const;
  KeyTimes keyTimes(const ObjectRef* obj) const;
  bool commit(std::span<const uint32_t> order);
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    intersectMembers(first, count, leaf);
  }
  // The members of slots first to first + count - 1, the ray's chain ending at each in turn.
  void intersectMembers(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    const uint64_t end = uint64_t(first) + count;
    IntersectListMembers(objects, records, first, end < objects_size ? end : objects_size, leaf.obj, leaf.ray,
                         leaf.hits, leaf.entry);
  }
};

// The common motion key count of the members, 1 when they cannot share keys (after a debug
// message naming the reason).
uint32_t CheckObjectListFlattening(KtNode* const* objects, uint32_t count);

// The list's members, for inspection.
const ListAggregate* ListAggregateOf(const KtNode* node);

}  // namespace kivrel
