// The accelerator of one shape: what tracing calls with the ray in object space. Every kind
// counts its live objects in the statistics of the thread that makes or destroys it.
#pragma once

#include <cstdint>

#include "accel/hit_list.h"
#include "accel/ray.h"
#include "core/stats.h"

namespace kivrel {

class Accel {
 public:
  virtual ~Accel() = default;
  virtual const char* name() const = 0;
  // Bytes held by the accelerator itself; the primitive set belongs to the shape.
  virtual uint64_t memoryUsage() const = 0;
  // Adds the hits of the accelerator's primitives to the list. The reference may be changed
  // during the call and is left as it was found; the ray is never changed.
  virtual void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) = 0;
};

// The statistics rows of the live accelerators.
enum class AccelRow { kNull, kList, kBvh, kBvhMotion2, kBvhMotion };

inline uint32_t& AccelLiveCount(ThreadStats* stats, AccelRow row) {
  switch (row) {
    case AccelRow::kNull:
      return stats->accel_null;
    case AccelRow::kList:
      return stats->accel_list;
    case AccelRow::kBvh:
      return stats->accel_bvh;
    case AccelRow::kBvhMotion2:
      return stats->accel_bvh_motion2;
    case AccelRow::kBvhMotion:
      break;
  }
  return stats->accel_bvh_motion;
}

// One live accelerator of a row, counted from construction to destruction. The threads
// outside the worker pool share a block, so their changes are atomic.
class LiveCount {
 public:
  explicit LiveCount(AccelRow row) : row_(row) { Change(1); }
  ~LiveCount() { Change(uint32_t(-1)); }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;

 private:
  void Change(uint32_t delta) const {
    if (ThreadStats* s = GetThreadStats()) StatAdd(s, AccelLiveCount(s, row_), delta);
  }
  AccelRow row_;
};

// Nothing to intersect.
class EmptyAccel final : public Accel {
 public:
  const char* name() const override { return "empty"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef*, const IsectRay*, HitList*) override {}

 private:
  LiveCount live_{AccelRow::kNull};
};

}  // namespace kivrel
