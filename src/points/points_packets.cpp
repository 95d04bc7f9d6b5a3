// Packing the particles of a points node into packets of four in the order a build chose, and
// reading a packed particle back at any time of the shutter.
#include <new>

#include "core/memory.h"
#include "core/stats.h"
#include "math/time_samples.h"
#include "points/points_internal.h"
#include "scene/array.h"
#include "scene/options.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

// Rotations are multiplied by this on the way into a packet, because the quad test takes sines of
// half turns: 90 becomes 0.5, and sin(pi * 0.5) is 1.
constexpr float kHalfTurnsPerDegree = 0.0055555557f;  // 1/180

template <class Packet>
void PutCentre(Packet& p, int j, const KtPoint& c) {
  p.x[j] = c.x;
  p.y[j] = c.y;
  p.z[j] = c.z;
}
template <class Packet>
void PutCentres(Packet& p, int j, const KtPoint& c0, const KtPoint& c1) {
  p.x0[j] = c0.x;
  p.y0[j] = c0.y;
  p.z0[j] = c0.z;
  p.x1[j] = c1.x;
  p.y1[j] = c1.y;
  p.z1[j] = c1.z;
}

float RadiusOf(const PointsData& d, uint32_t i, uint32_t key) { return FloatAt(d.radius, i, key); }
// Half height and half turns of a sprite.
float HeightOf(const PointsData& d, uint32_t i, uint32_t key) {
  // The radius is the half width, so radius 2 with aspect 0.5 gives half height 4. Aspect 0 gives
  // an infinity or a NaN, stored as it is; the finite-height test in QuadPacket then rejects the
  // lane.
  return RadiusOf(d, i, key) / FloatAt(d.aspect, i, key);
}
float TurnsOf(const PointsData& d, uint32_t i, uint32_t key) {
  return FloatAt(d.rotation, i, key) * kHalfTurnsPerDegree;
}

void FillLane(const PointsData& d, Points4& p, int j, uint32_t i) {
  PutCentre(p, j, PointAt(d.points, i, 0));
  p.r[j] = RadiusOf(d, i, 0);
}
void FillLane(const PointsData& d, Points4r& p, int j, uint32_t i) {
  // This packet has no radius lanes; the ray test loads d.radius_splat instead.
  PutCentre(p, j, PointAt(d.points, i, 0));
}
void FillLane(const PointsData& d, Sprite4& p, int j, uint32_t i) {
  PutCentre(p, j, PointAt(d.points, i, 0));
  p.r[j] = RadiusOf(d, i, 0);
  p.h[j] = HeightOf(d, i, 0);
  p.q[j] = TurnsOf(d, i, 0);
}

// For the motion packets, s is a key interval: the lane takes keys s and s + 1, so s may be at
// most num_keys - 2.
void FillLane(const PointsData& d, MotionPoints4r& p, int j, uint32_t i, uint32_t s) {
  PutCentres(p, j, PointAt(d.points, i, s), PointAt(d.points, i, s + 1));
}
void FillLane(const PointsData& d, MotionPoints4& p, int j, uint32_t i, uint32_t s) {
  PutCentres(p, j, PointAt(d.points, i, s), PointAt(d.points, i, s + 1));
  p.r0[j] = RadiusOf(d, i, s);
  p.r1[j] = RadiusOf(d, i, s + 1);
}
void FillLane(const PointsData& d, MotionSprite4& p, int j, uint32_t i, uint32_t s) {
  PutCentres(p, j, PointAt(d.points, i, s), PointAt(d.points, i, s + 1));
  p.r0[j] = RadiusOf(d, i, s);
  p.r1[j] = RadiusOf(d, i, s + 1);
  p.h0[j] = HeightOf(d, i, s);
  p.h1[j] = HeightOf(d, i, s + 1);
  p.q0[j] = TurnsOf(d, i, s);
  p.q1[j] = TurnsOf(d, i, s + 1);
}

template <class Packet>
Packet* AllocPackets(size_t groups) {
  // Null also stands for zero groups, so callers must test the group count before they read null
  // as a failed allocation.
  return groups ? static_cast<Packet*>(PointsAllocAligned(groups * sizeof(Packet))) : nullptr;
}

template <class Packet>
bool PackStatic(PointsData& d, const std::vector<uint32_t>& order) {
  // The order must already be padded to a multiple of four; the division would drop a remainder.
  // Here the entries are plain point indices.
  const size_t groups = order.size() / 4;
  Packet* packets = AllocPackets<Packet>(groups);
  if (groups && !packets) return false;
  for (size_t g = 0; g < groups; ++g)
    for (int j = 0; j < 4; ++j) FillLane(d, packets[g], j, order[4 * g + j]);
  // Set only once the lanes are filled, so a failed allocation leaves the null that
  // PointsPacketize stored.
  d.packets = packets;
  return true;
}

// Every group lies in the key interval of its first entry; the entries become point indices.
template <class Packet>
bool PackMotion(PointsData& d, std::vector<uint32_t>& order) {
  const size_t groups = order.size() / 4;
  const uint32_t n = d.num_points;
  Packet* packets = AllocPackets<Packet>(groups);
  if (groups && !packets) return false;
  for (size_t g = 0; g < groups; ++g) {
    // An entry is interval * n + point: with n = 10, entry 23 is point 3 in interval 2. This must
    // be read before the loop below reduces the entry, and since s serves all four lanes, a group
    // must not mix intervals.
    const uint32_t s = order[4 * g] / n;
    for (int j = 0; j < 4; ++j) {
      uint32_t& e = order[4 * g + j];
      // Reduced in place, so the lane before is already a point index when the padding check
      // compares with it, and the order can later serve as prim_index.
      e %= n;
      FillLane(d, packets[g], j, e, s);
      // Padding repeats the lane before it; the point's own slot is the first.
      if (!d.slot_of.empty() && (j == 0 || e != order[4 * g + j - 1]))
        d.slot_of[size_t(s) * n + e] = uint32_t(4 * g + j);
    }
  }
  d.motion_packets = packets;
  return true;
}

bool Pack(PointsData& d, std::vector<uint32_t>& order) {
  if (d.num_keys == 1) {
    switch (d.kind) {
      case kPointsKindDisk:
      case kPointsKindSphere:
        return PackStatic<Points4>(d, order);
      case kPointsKindDiskOneRadius:
      case kPointsKindSphereOneRadius:
        return PackStatic<Points4r>(d, order);
      default:
        return PackStatic<Sprite4>(d, order);
    }
  }
  // With two keys there is one interval and a slot holds at any time, so the table is needed only
  // from three keys on. It has one entry per interval and point: 4 keys and 10 points make 30.
  // This can throw, and runs before the packets are allocated, so nothing leaks.
  if (d.num_keys >= 3) d.slot_of.assign(size_t(d.num_keys - 1) * d.num_points, 0);
  switch (d.kind) {
    case kPointsKindDisk:
    case kPointsKindSphere:
      return PackMotion<MotionPoints4>(d, order);
    case kPointsKindDiskOneRadius:
    case kPointsKindSphereOneRadius:
      return PackMotion<MotionPoints4r>(d, order);
    default:
      return PackMotion<MotionSprite4>(d, order);
  }
}

uint64_t ArrayBytes(const KtArray* a) { return a ? sizeof(KtArray) + ArrayDataBytes(a) : 0; }

uint64_t PacketBytes(const PointsData& d, size_t groups) {
  // Both tables are indexed by d.kind, so their order must follow the values of the kinds, and
  // each entry must name the packet type that Pack chooses for that kind.
  static constexpr size_t kStatic[] = {sizeof(Points4), sizeof(Points4r), sizeof(Points4), sizeof(Points4r),
                                       sizeof(Sprite4)};
  static constexpr size_t kMotion[] = {sizeof(MotionPoints4), sizeof(MotionPoints4r), sizeof(MotionPoints4),
                                       sizeof(MotionPoints4r), sizeof(MotionSprite4)};
  return uint64_t(groups) * (d.num_keys == 1 ? kStatic[d.kind] : kMotion[d.kind]);
}

// The bytes the node gives back when packing releases its arrays.
uint64_t ReleasedBytes(const PointsData& d) {
  return ArrayBytes(d.points) + (d.radius_count > 1 ? ArrayBytes(d.radius) : 0) + ArrayBytes(d.aspect) +
         ArrayBytes(d.rotation);
}

// Must run after the order has moved into prim_index but before the arrays are released, since
// ReleasedBytes measures them. Eight entries without a slot table book 32 bytes of accelerator
// memory and two packets.
void BookMemory(const PointsData& d, size_t entries, bool releases) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& g = s->geometry[GeometryRecord::kPoints];
  StatAdd<uint64_t>(s, s->accel_memory, 4 * uint64_t(entries) + 4 * uint64_t(d.slot_of.size()));
  if (releases) StatAdd<uint64_t>(s, g.memory_freed, ReleasedBytes(d));
  StatAdd<uint64_t>(s, g.memory_added, PacketBytes(d, entries / 4));
}

}  // namespace

// Turns the build's order into packets and takes it over as prim_index. On failure it returns
// false with both packet pointers null, which makes the readers below refuse every slot.
bool PointsPacketize(PointsData& d, std::vector<uint32_t>& order) {
  // A second accelerator over the record packs again; the first one's packets go.
  FreeAligned(d.packets);
  FreeAligned(d.motion_packets);
  d.packets = d.motion_packets = nullptr;
  // Packing reads the node's arrays, so all four must still be there.
  if (!d.points || !d.radius || !d.aspect || !d.rotation) return false;
  try {
    if (!Pack(d, order)) return false;
  } catch (const std::bad_alloc&) {
    // The size logged is that of the slot table, the vector that Pack grows.
    LogFailedAllocation(size_t(d.num_keys - 1) * d.num_points * sizeof(uint32_t));
    return false;
  }
  // From here prim_index maps a slot to its point; the caller's vector is left with the previous
  // contents.
  d.prim_index.swap(order);
  // Without global options the arrays are released too. Preserving them is what lets a later
  // accelerator pack again.
  const bool releases = !(g_options && g_options->preserve_scene_data);
  BookMemory(d, d.prim_index.size(), releases);
  if (releases) PointsReleaseArrays(d, true);
  return true;
}

namespace {

// Meant for records of two or more keys; callers handle a single key first.
KeyInterval IntervalAt(const PointsData& d, float time) {
  return KeyIntervalAt(DeformKeyFraction(d.node, time), d.num_keys - 1);
}

// The slot that holds the particle of `slot` in another key interval.
uint32_t SlotIn(const PointsData& d, uint32_t slot, uint32_t interval) {
  if (d.slot_of.empty() || slot >= d.prim_index.size()) return slot;
  // Same numbering as the packing entries: with 10 points, a slot holding point 3, asked for in
  // interval 2, looks up entry 23. This is needed because each interval has packets of its own, so
  // a point's slot differs between them.
  const size_t at = size_t(interval) * d.num_points + d.prim_index[slot];
  return at < d.slot_of.size() ? d.slot_of[at] : slot;
}

template <class Static, class Motion>
KtPoint CentreAt(const PointsData& d, uint32_t slot, float time) {
  // With one key the time has no effect. Slot 13 is lane 1 of packet 3.
  if (d.num_keys == 1) {
    const Static& p = static_cast<const Static*>(d.packets)[slot / 4];
    const uint32_t j = slot % 4;
    return {p.x[j], p.y[j], p.z[j]};
  }
  const KeyInterval k = IntervalAt(d, time);
  // The slot may come from a hit in another interval; reading it directly would blend the wrong
  // keys.
  const uint32_t s = SlotIn(d, slot, k.index);
  const Motion& p = static_cast<const Motion*>(d.motion_packets)[s / 4];
  const uint32_t j = s % 4;
  const float g = k.fraction, w = 1 - g;
  return {w * p.x0[j] + g * p.x1[j], w * p.y0[j] + g * p.y1[j], w * p.z0[j] + g * p.z1[j]};
}

// Only for packets that carry their own radius lanes; the one-radius kinds are handled in
// PointsRadiusAtTime.
template <class Static, class Motion>
float RadiusAt(const PointsData& d, uint32_t slot, float time) {
  if (d.num_keys == 1) return static_cast<const Static*>(d.packets)[slot / 4].r[slot % 4];
  const KeyInterval k = IntervalAt(d, time);
  const uint32_t s = SlotIn(d, slot, k.index);
  const Motion& p = static_cast<const Motion*>(d.motion_packets)[s / 4];
  return (1 - k.fraction) * p.r0[s % 4] + k.fraction * p.r1[s % 4];
}

// Padding slots pass as well, since they lie within prim_index and their lanes are filled.
bool Packed(const PointsData& d, uint32_t slot) {
  return (d.num_keys == 1 ? d.packets : d.motion_packets) && slot < d.prim_index.size();
}

}  // namespace

// Returns false and leaves *out untouched when the slot is out of range or there are no packets.
bool PointsCentreAtTime(const PointsData& d, uint32_t slot, float time, KtPoint* out) {
  if (!Packed(d, slot)) return false;
  switch (d.kind) {
    case kPointsKindDisk:
    case kPointsKindSphere:
      *out = CentreAt<Points4, MotionPoints4>(d, slot, time);
      return true;
    case kPointsKindDiskOneRadius:
    case kPointsKindSphereOneRadius:
      *out = CentreAt<Points4r, MotionPoints4r>(d, slot, time);
      return true;
    default:
      *out = CentreAt<Sprite4, MotionSprite4>(d, slot, time);
      return true;
  }
}

// Gives 0 for a slot that cannot be read. For quads the result is the half width.
float PointsRadiusAtTime(const PointsData& d, uint32_t slot, float time) {
  if (!Packed(d, slot)) return 0;
  switch (d.kind) {
    case kPointsKindDisk:
    case kPointsKindSphere:
      return RadiusAt<Points4, MotionPoints4>(d, slot, time);
    case kPointsKindQuad:
      return RadiusAt<Sprite4, MotionSprite4>(d, slot, time);
    default:
      break;
  }
  // The one-radius kinds share a radius per key, so the slot no longer matters. Between keys of
  // radius 2 and 4, a fraction of 0.25 gives 0.75 * 2 + 0.25 * 4 = 2.5.
  if (d.num_keys == 1) return d.radius_splat[0][0];
  const KeyInterval k = IntervalAt(d, time);
  return (1 - k.fraction) * d.radius_splat[k.index][0] + k.fraction * d.radius_splat[k.index + 1][0];
}

}  // namespace kivrel
