// Accelerators for sets too small to repay a hierarchy: every packet is tested, in order. The
// motion form tests the run of packets of the ray's key interval.
#pragma once

#include <cstdint>

#include "accel/accel.h"
#include "accel/prim_set.h"
#include "math/time_samples.h"

namespace kivrel {

// Rounds up, so a partly filled packet counts: 5 primitives in packets of 4 give 2.
template <class Set>
uint32_t PacketCount(const Set& set) {
  return (set.count() + Set::kPacket - 1) / Set::kPacket;
}

template <class Set>
class ListAccel final : public Accel {
 public:
  explicit ListAccel(const Set* set) : set_(set) {}
  const char* name() const override { return "list"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    // Without motion there is one run of packets, so the test starts at packet 0 with key interval
    // 0 and fraction 0.
    traversal::TestLeaf(*set_, 0, PacketCount(*set_), LeafRay{obj, ray, hits, ray->mindist, 0, 0.0f},
                        traversal::PrepareRay(*set_, ray, obj, hits));
  }

 private:
  // Not owned: the set must outlive the accelerator.
  const Set* set_;
  LiveCount live_{AccelRow::kList};
};

template <class Set>
class MotionListAccel final : public Accel {
 public:
  explicit MotionListAccel(const Set* set) : set_(set) {}
  const char* name() const override { return "list"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    const KeyTimes times = set_->keyTimes(obj);
    // Must agree with the interval count CommitListOrder used to lay out the order, since the
    // packet offset below relies on it.
    const uint32_t intervals = set_->keys() > 1 ? set_->keys() - 1 : 1;
    const KeyInterval k = KeyIntervalAt(TimeToKeyFraction(ray->time, times.count, times.times), intervals);
    const uint32_t packets = PacketCount(*set_);
    // Each interval has its own run of equal length. With 6 primitives, 4 keys and packets of 4, a
    // run is 2 packets, so interval 2 starts at packet 4, which is order entry 16.
    traversal::TestLeaf(*set_, k.index * packets, packets,
                        LeafRay{obj, ray, hits, ray->mindist, k.index, k.fraction},
                        traversal::PrepareRay(*set_, ray, obj, hits));
  }

 private:
  const Set* set_;
  LiveCount live_{AccelRow::kList};
};

}  // namespace kivrel
