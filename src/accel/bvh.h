// The hierarchy accelerators: one tree over a static primitive set ("bvh4"), one two-key tree
// over a set with two motion keys ("bvh4_motion"), or one two-key tree per key interval of a
// set with three or more keys ("bvh4_motion3p"). The trees are built on the first rays that
// reach the accelerator (LazyBuild) and read without locks afterwards.
//
// A primitive set (see accel/prim_set.h) supplies the boxes, the primitive order that the
// build ends with, its leaf test and its constants.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "accel/accel.h"
#include "accel/bvh_build.h"
#include "accel/bvh_flat.h"
#include "accel/bvh_traverse.h"
#include "accel/lazy_build.h"
#include "accel/prim_set.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/time_string.h"
#include "ki/msg.h"
#include "math/time_samples.h"

namespace kivrel {

// Hands free memory back to the system after every 256th finished build of a kind.
inline void CountFinishedBuild(std::atomic<uint32_t>& builds) {
  if (((builds.fetch_add(1, std::memory_order_relaxed) + 1) & 255) == 0) malloc_trim(20480);
}

template <class Set, int Keys>
class BvhAccel final : public Accel, private LazyBuild::Client {
  static_assert(Keys == 1 || Keys == 2);

 public:
  // A static accelerator for Keys 1; for Keys 2 one tree per key interval of the set.
  explicit BvhAccel(Set* set)
      : set_(set), intervals_(Keys == 1 ? 1 : (set->keys() > 2 ? set->keys() - 1 : 1)), live_(row()) {}
  ~BvhAccel() override { dropTrees(); }
  BvhAccel(const BvhAccel&) = delete;
  BvhAccel& operator=(const BvhAccel&) = delete;

  const char* name() const override {
    return Keys == 1 ? "bvh4" : intervals_ == 1 ? "bvh4_motion" : "bvh4_motion3p";
  }
  uint64_t memoryUsage() const override {
    uint64_t bytes = sizeof(*this);
    for (uint32_t s = 0; s < tree_count_; ++s)
      bytes += (intervals_ > 1 ? sizeof(BvhTree<Keys>) : 0) +
               uint64_t(trees_[s].node_count) * sizeof(BvhNode<Keys>);
    return bytes;
  }

  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    if (!lazy_.ready() && !lazy_.ensure(*this)) return;
    if constexpr (Keys == 1) {
      if (flat_)
        TraverseFlat(*flat_, *set_, obj, ray, hits);
      else
        TraverseTree(trees_[0].nodes, *set_, obj, ray, hits, 0, 0.0f);
    } else {
      const KeyTimes times = set_->keyTimes(obj);
      const KeyInterval k = KeyIntervalAt(TimeToKeyFraction(ray->time, times.count, times.times), intervals_);
      TraverseTree(trees_[k.index].nodes, *set_, obj, ray, hits, k.index, k.fraction);
    }
  }

  // The finished trees, for inspection.
  const BvhTree<Keys>* trees() const { return lazy_.ready() ? trees_ : nullptr; }
  uint32_t treeCount() const { return lazy_.ready() ? tree_count_ : 0; }

 private:
  AccelRow row() const {
    return Keys == 1 ? AccelRow::kBvh : intervals_ == 1 ? AccelRow::kBvhMotion2 : AccelRow::kBvhMotion;
  }

  static KtBBox Bounds(const void* set, uint32_t i, uint32_t key) {
    return static_cast<const Set*>(set)->bounds(i, key);
  }

  bool start() override {
    start_time_ = WallClockMicros();
    dropTrees();
    trees_ = new (std::nothrow) BvhTree<Keys>[intervals_];
    if (!trees_) {
      KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d",
                 (unsigned long)(intervals_ * sizeof(BvhTree<Keys>)), 64L, "?", "?", 0);
      return false;
    }
    tree_count_ = intervals_;
    BuildParams params;
    params.count = set_->count();
    params.intervals = intervals_;
    params.packet = Set::kPacket;
    params.max_leaf = Set::kMaxLeaf;
    params.traversal_cost = Set::kTraversalCost;
    if constexpr (requires(Set & s, const uint32_t* o) {
                    s.surveySlots(uint32_t(0), uint32_t(0));
                    s.prepareSlots(uint64_t(0));
                    s.fillSlots(o, uint64_t(0), uint64_t(0));
                  }) {
      params.sink.set = set_;
      params.sink.survey = [](void* s, uint32_t begin, uint32_t end) {
        static_cast<Set*>(s)->surveySlots(begin, end);
      };
      params.sink.prepare = [](void* s, uint64_t n) { return static_cast<Set*>(s)->prepareSlots(n); };
      params.sink.fill = [](void* s, const uint32_t* order, uint64_t begin, uint64_t end) {
        static_cast<Set*>(s)->fillSlots(order, begin, end);
      };
    }
    builder_ = BvhBuilder<Keys>::Create(params, BoundsSource{set_, Bounds}, trees_);
    if (!builder_) dropTrees();
    return builder_ != nullptr;
  }
  uint32_t maxParticipants() const override { return builder_->maxParticipants(); }
  void work(uint32_t slot) override { builder_->participate(slot); }

  bool finish() override {
    SamplePeakMemory();
    if (!builder_->complete() || !set_->commit(builder_->order())) return false;
    if constexpr (Keys == 1) flat_ = MakeFlatLeaves(trees_[0]);
    // One count for the static trees of a set, one for all its two-key trees, each finished
    // tree of a many-key accelerator counted alone.
    static std::atomic<uint32_t> builds{0};
    for (uint32_t s = 0; s < tree_count_; ++s) CountFinishedBuild(builds);
    ThreadStats* stats = GetThreadStats();
    const uint64_t elapsed = WallClockMicros() - start_time_;
    TimeString text;
    text.format(elapsed, TimeString::kPadNone, 2);
    if (Keys == 1)
      KiMsgDebug("[accel] %s done - %s - %d prims, %d key%s", name(), text.c_str(), int(set_->count()), 1,
                 "");
    else
      KiMsgDebug("[accel] %s done - %s - %d prims, %d keys", name(), text.c_str(), int(set_->count()),
                 int(set_->keys()));
    if (stats) {
      StatAdd(stats, stats->accel_build_time, elapsed);
      std::atomic_ref<uint64_t>(stats->accel_memory).fetch_add(memoryUsage(), std::memory_order_relaxed);
    }
    return true;
  }
  void drop(bool built) override {
    BvhBuilder<Keys>::Destroy(builder_);
    builder_ = nullptr;
    if (!built) dropTrees();
  }

  // An abandoned build keeps none of its trees: their leaves would name an order never committed.
  void dropTrees() {
    FreeFlatLeaves(flat_);
    flat_ = nullptr;
    for (uint32_t s = 0; s < tree_count_; ++s) FreeAligned(trees_[s].nodes);
    delete[] trees_;
    trees_ = nullptr;
    tree_count_ = 0;
  }

  Set* set_;
  const uint32_t intervals_;
  LiveCount live_;
  LazyBuild lazy_;
  BvhTree<Keys>* trees_ = nullptr;
  uint32_t tree_count_ = 0;
  BvhBuilder<Keys>* builder_ = nullptr;
  // A static tree of few leaves, walked as a table; null for larger ones. Not in memoryUsage,
  // which counts the object and its nodes.
  FlatLeaves* flat_ = nullptr;
  uint64_t start_time_ = 0;
};

template <class Set>
using BVH = BvhAccel<Set, 1>;
template <class Set>
using BVHMotion = BvhAccel<Set, 2>;

}  // namespace kivrel
