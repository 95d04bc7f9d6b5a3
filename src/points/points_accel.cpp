// The accelerator of a points node, made by the first ray that reaches the node: the kind that
// the record fixed at initialisation, and by point and key count nothing, a list packed at
// once, or a hierarchy that the first rays build.
#include "points/points_accel.h"

#include <new>

#include "accel/bvh.h"
#include "accel/create_accel.h"
#include "accel/list_accel.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "ki/msg.h"
#include "points/points_prims.h"
#include "trace/shape_record.h"

namespace kivrel {

namespace {

// An accelerator of the templates together with the primitive set it reads, a view of the
// node's record that lives as long as the accelerator. Inner is a final class, so the call
// below is direct.
template <class Set, class Inner>
class PointsAccel final : public Accel {
 public:
  explicit PointsAccel(PointsData* d) : prims_(d), inner_(&prims_) {}
  const char* name() const override { return inner_.name(); }
  uint64_t memoryUsage() const override { return inner_.memoryUsage(); }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    inner_.intersect(obj, ray, hits);
  }
  Set* prims() { return &prims_; }

 private:
  Set prims_;
  Inner inner_;
};

template <class Set, class Inner>
Accel* NewPointsAccel(PointsData* d, bool list) {
  auto* accel = new (std::nothrow) PointsAccel<Set, Inner>(d);
  if (!accel) {
    LogFailedAllocation(sizeof(PointsAccel<Set, Inner>));
    return nullptr;
  }
  if (list && !create_accel::CommitListOrder(accel->prims())) {
    delete accel;
    return nullptr;
  }
  return accel;
}

// Packing needs the node's arrays: once the first packing has released them, nothing can be
// made again from the record.
template <class Set>
Accel* ChooseAccel(PointsData* d) {
  const uint64_t start = WallClockMicros();
  const uint32_t n = d->num_points, keys = d->num_keys;
  Accel* accel = nullptr;
  if (n == 0 || keys == 0 || !d->points) {
    accel = new (std::nothrow) EmptyAccel;
    if (!accel) LogFailedAllocation(sizeof(EmptyAccel));
  } else if (n <= Set::kMaxLeaf) {
    accel = keys == 1 ? NewPointsAccel<Set, ListAccel<Set>>(d, true)
                      : NewPointsAccel<Set, MotionListAccel<Set>>(d, true);
  } else {
    accel =
        keys == 1 ? NewPointsAccel<Set, BVH<Set>>(d, false) : NewPointsAccel<Set, BVHMotion<Set>>(d, false);
  }
  if (!accel) return nullptr;
  const Set view(d);
  if (n <= Set::kMaxLeaf) {
    create_accel::NoteCreated(accel, view, start);
  } else if (ThreadStats* stats = GetThreadStats()) {
    StatAdd(stats, stats->accel_build_time, WallClockMicros() - start);
  }
  return accel;
}

}  // namespace

Accel* PointsCreateAccel(KtNode* node, uint8_t) {
  KtShapeData* data = ShapeDataOf(node);
  auto* d = data ? static_cast<PointsData*>(data->kind_data) : nullptr;
  if (!d) return nullptr;
  return PointsAccelOver(d);
}

Accel* PointsAccelOver(PointsData* d) {
  if (ThreadStats* stats = GetThreadStats()) StatAdd(stats, stats->geometry[GeometryRecord::kPoints].hit, 1u);
  switch (d->kind) {
    case kPointsKindDisk:
      return ChooseAccel<DiskPoints>(d);
    case kPointsKindDiskOneRadius:
      return ChooseAccel<DiskPointsOneRadius>(d);
    case kPointsKindSphere:
      return ChooseAccel<SpherePoints>(d);
    case kPointsKindSphereOneRadius:
      return ChooseAccel<SpherePointsOneRadius>(d);
    case kPointsKindQuad:
      return ChooseAccel<QuadPoints>(d);
    default:
      return nullptr;
  }
}

}  // namespace kivrel
