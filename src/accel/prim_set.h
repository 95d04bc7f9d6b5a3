// What a primitive set gives the list and hierarchy accelerators. Meshes, curves, points and
// object lists each supply one; the accelerators are templates over it, so a leaf test
// inlines into the traversal.
//
//   static constexpr uint32_t kPacket     primitives a leaf test takes at once (1 or 4); the
//                                         build rounds counts in costs up to it
//   static constexpr uint32_t kMaxLeaf    ranges of at most this many primitives are leaves,
//                                         and sets of at most this many get a list
//   static constexpr float kTraversalCost added to every split cost and child priority
//   static constexpr Prefetch kPrefetch   what the traversal asks for ahead of use
//   static constexpr bool kLogListBuild   a list's creation logs its debug line
//
//   uint32_t count() const                primitives
//   uint32_t keys() const                 motion keys (0 when the set has no geometry)
//   KtBBox bounds(uint32_t i, uint32_t key) const
//   KeyTimes keyTimes(const ObjectRef*) const        the times of the keys
//   bool commit(std::span<const uint32_t> order)    takes the primitive order of the build:
//       entry s * count() + i names primitive i in key interval s, each leaf padded to whole
//       packets with its last entry; false (after its message) when it cannot
//   void intersectLeaf(uint32_t first, uint32_t count, const LeafRay&) const
//       tests count packets (or order positions) from first, in the key interval and at the
//       fraction the LeafRay names, and stops once the hit list is done
//   LeafLines leafLines(uint32_t first, uint32_t count) const   unless kPrefetch is kNone: the
//       bytes of the leaf's data that the walk asks for ahead of the leaf's test
//   State prepareRay(const IsectRay*, ObjectRef*, HitList*) const          optional: what the
//       leaves share for one ray, made at most once for each accelerator call (a hierarchy's
//       walk makes it at its first leaf), from the ray and the reference alone; the traversal
//       then calls intersectLeaf(first, count, leaf, state)
#pragma once

#include <cstdint>
#include <span>

#include "accel/bvh_traverse.h"
#include "ki/types.h"

namespace kivrel {

// The times of a set's motion keys, from its shape's "deform_time_samples".
struct KeyTimes {
  uint32_t count = 0;
  const float* times = nullptr;
};

template <class S>
concept PrimitiveSet = requires(S& s, const S& cs, std::span<const uint32_t> order, const LeafRay& leaf) {
  { S::kPacket } -> std::convertible_to<uint32_t>;
  { S::kMaxLeaf } -> std::convertible_to<uint32_t>;
  { S::kTraversalCost } -> std::convertible_to<float>;
  { S::kPrefetch } -> std::convertible_to<Prefetch>;
  { S::kLogListBuild } -> std::convertible_to<bool>;
  { cs.count() } -> std::convertible_to<uint32_t>;
  { cs.keys() } -> std::convertible_to<uint32_t>;
  { cs.bounds(0u, 0u) } -> std::convertible_to<KtBBox>;
  { cs.keyTimes(static_cast<const ObjectRef*>(nullptr)) } -> std::convertible_to<KeyTimes>;
  { s.commit(order) } -> std::convertible_to<bool>;
  cs.intersectLeaf(0u, 0u, leaf);
};

}  // namespace kivrel
