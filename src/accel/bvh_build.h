// The builder of the four-wide hierarchy. It sees only primitive boxes and three numbers of
// the primitive set (packet width, largest leaf, traversal cost), so it is compiled once for
// static trees and once for two-key trees; the accelerators drive it through LazyBuild.
//
// Ranges are split by binned surface-area costs, up to four children a node. In a build of
// 1024 primitives or more the largest ranges are split cooperatively: their owner publishes
// chunk jobs that idle participants help with, and large children become tasks for any
// participant. Every merge is a min, a max or an integer sum and every partition of a range of
// 1024 or more is stable, so the tree and the primitive order do not depend on the number of
// participants.
//
// A last depth-first numbering (the top levels on one thread, the subtrees below them by
// chunk jobs) copies each finished tree into exact-size nodes and writes the primitive order
// list, each leaf padded to whole packets by repeating its last entry; entry
// s * n + i names primitive i in the tree of key interval s.
#pragma once

#include <cstdint>
#include <span>

#include "accel/bvh_node.h"
#include "ki/types.h"

namespace kivrel {

// Asks for huge pages under the whole huge pages of a block not yet written: an incoherent
// ray reads the arrays of a large tree all over, and on small pages nearly every read would
// also miss the address translation cache. Where the system declines, the block keeps small
// pages.
constexpr uint64_t kHugePage = uint64_t(2) << 20;
void AdviseHugePages(void* block, uint64_t bytes);

// The box of primitive i at a motion key, from the primitive set.
struct BoundsSource {
  const void* set;
  KtBBox (*fn)(const void* set, uint32_t i, uint32_t key);
};

// What a primitive set may make of the finished primitive order while every participant is
// still at hand: survey over disjoint ranges of the primitives, from any participant, when
// set; prepare(n) once, on one thread; then fill over disjoint ranges of the n entries from
// any participant. Unset (null) for sets that take the order whole.
struct OrderSink {
  void* set = nullptr;
  void (*survey)(void* set, uint32_t begin, uint32_t end) = nullptr;
  bool (*prepare)(void* set, uint64_t n) = nullptr;
  void (*fill)(void* set, const uint32_t* order, uint64_t begin, uint64_t end) = nullptr;
};

struct BuildParams {
  uint32_t count = 0;      // primitives
  uint32_t intervals = 1;  // trees: key intervals of a two-key build, 1 for a static one
  uint32_t packet = 1;     // packet width; counts in costs are rounded up to it
  uint32_t max_leaf = 1;   // ranges of at most this many primitives are leaves
  float traversal_cost = 0;
  OrderSink sink;
};

// Ranges at least this large are split cooperatively and become tasks.
constexpr uint32_t kCooperativeRange = 1024;

template <int Keys>
class BvhBuilder {
 public:
  // Null (after the allocation message) when the build's memory cannot be had. The trees
  // receive their nodes as the build finishes them; they must outlive the builder.
  static BvhBuilder* Create(const BuildParams& params, BoundsSource bounds, BvhTree<Keys>* trees);
  static void Destroy(BvhBuilder* builder);

  // How many threads can share the build: one below kCooperativeRange primitives.
  uint32_t maxParticipants() const;
  // Works on the build with participant slot 0..127 until every tree is finished, the render
  // is aborted or an allocation failed.
  void participate(uint32_t slot);
  // Every tree is finished.
  bool complete() const;
  // The primitive order of every tree, tree after tree, once complete.
  std::span<const uint32_t> order() const;

  struct State;

 private:
  State* state_ = nullptr;
};

extern template class BvhBuilder<1>;
extern template class BvhBuilder<2>;

}  // namespace kivrel
