// The primitive sets of the five point kinds over one node's PointsData, for the list and
// hierarchy accelerators: the boxes and packing of the node, and leaf tests that run a packet
// loader into the kind's kernel.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "accel/prim_set.h"
#include "core/memory.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "points/points.h"
#include "points/points_isect.h"
#include "shapes/shape_common.h"

namespace kivrel {

template <PointsMode Mode, class Packet, class MotionPacket>
class PointsPrims {
 public:
  static constexpr uint32_t kPacket = 4;
  static constexpr uint32_t kMaxLeaf = 4;  // one packet; more points get a hierarchy
  static constexpr float kTraversalCost = 2.0f;
  static constexpr Prefetch kPrefetch = Prefetch::kNone;
  static constexpr bool kLogListBuild = true;

  explicit PointsPrims(PointsData* d) : d_(d) {}

  uint32_t count() const { return d_->num_points; }
  uint32_t keys() const { return d_->num_keys; }
  KtBBox bounds(uint32_t i, uint32_t key) const {
    float b[6];
    PointsPrimBounds(*d_, i, key, b);
    return KtBBox{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
  }
  KeyTimes keyTimes(const ObjectRef*) const {
    const KtArray* s = d_->node ? ShapeHead(d_->node)->deform_time_samples : nullptr;
    if (!s || !s->data || s->type != KI_TYPE_FLOAT) return {};
    return {s->nelements, static_cast<const float*>(s->data)};
  }

  // Packs the points in the build's order; packing frees the packets an earlier accelerator
  // over the same record left.
  bool commit(std::span<const uint32_t> order) {
    std::vector<uint32_t> list;
    try {
      list.assign(order.begin(), order.end());
    } catch (const std::bad_alloc&) {
      LogFailedAllocation(order.size() * sizeof(uint32_t));
      return false;
    }
    return PointsPacketize(*d_, list);
  }

  // The ray's lanes, unit direction and self slot, made once for each accelerator call.
  points_isect::RayLanes prepareRay(const IsectRay* ray, ObjectRef* obj, HitList* hits) const {
    return points_isect::RayLanes(*ray, obj, hits);
  }
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    intersectLeaf(first, count, leaf, prepareRay(leaf.ray, leaf.obj, leaf.hits));
  }
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf,
                     const points_isect::RayLanes& ray) const {
    if (d_->num_keys < 2) {
      const auto* packets = static_cast<const Packet*>(d_->packets);
      for (uint32_t p = first; p < first + count; ++p) {
        points_isect::Lanes l;
        points_isect::Load(packets[p], *d_, l);
        Kernel(*d_, ray, l, p, false);
        if (leaf.hits->done) return;
      }
      return;
    }
    const auto* packets = static_cast<const MotionPacket*>(d_->motion_packets);
    const points_isect::Blend blend{FloatSIMD(1.0f - leaf.fraction), FloatSIMD(leaf.fraction), leaf.interval};
    for (uint32_t p = first; p < first + count; ++p) {
      points_isect::Lanes l;
      points_isect::Load(packets[p], *d_, blend, l);
      Kernel(*d_, ray, l, p, true);
      if (leaf.hits->done) return;
    }
  }

 private:
  static void Kernel(const PointsData& d, const points_isect::RayLanes& ray, const points_isect::Lanes& l,
                     uint32_t packet, bool motion) {
    if constexpr (Mode == kPointsDisk)
      points_isect::DiskPacket(d, ray, l, packet, motion);
    else if constexpr (Mode == kPointsSphere)
      points_isect::SpherePacket(d, ray, l, packet, motion);
    else
      points_isect::QuadPacket(d, ray, l, packet, motion);
  }

  PointsData* d_;
};

using DiskPoints = PointsPrims<kPointsDisk, Points4, MotionPoints4>;
using DiskPointsOneRadius = PointsPrims<kPointsDisk, Points4r, MotionPoints4r>;
using SpherePoints = PointsPrims<kPointsSphere, Points4, MotionPoints4>;
using SpherePointsOneRadius = PointsPrims<kPointsSphere, Points4r, MotionPoints4r>;
using QuadPoints = PointsPrims<kPointsQuad, Sprite4, MotionSprite4>;

static_assert(PrimitiveSet<SpherePoints> && PrimitiveSet<QuadPoints>);

}  // namespace kivrel
