// The per-ray hit collector that accelerators fill: surface hits kept ordered by distance in a
// fixed number of slots, volume segments in a list, and the members of object lists whose
// intersection is deferred until the accelerators return.
//
// An opaque hit cuts the list: everything farther is dropped and the far limit shrinks to it.
// A list that is cut or full on a shadow ray from a shading point is done: nothing the ray can
// still meet changes the answer, so every accelerator stops at once. A list that keeps the
// nearest surfaces is never done: a nearer hit, opaque or not, may still take a farther one's
// place, whatever order the accelerators find them in.
#pragma once

#include <cstdint>

#include "accel/ray.h"

namespace kivrel {

struct HitEntry {
  float t;
  float u, v;
  uint32_t prim;
  ObjectRef robj;  // capacity 0: the parent chain is shared
};

struct VolumeIsection {
  float t0, t1;
  float sample_density;
  uint32_t prim;
  ObjectRef robj;
  VolumeIsection* next;
};

// A member of an object list left for the tracing code, with the ray it was reached by.
struct DeferredMember {
  float t;  // entry distance
  KtPoint origin;
  KtVector dir;
  ObjectRef ref;
};

struct HitList {
  static constexpr uint32_t kDeferredSlots = 64;

  uint32_t count;
  uint32_t capacity;
  uint32_t done;
  uint32_t deferred_count;
  uint32_t deferred_capacity;  // kDeferredSlots, or 0 for a list without a deferred area
  VolumeIsection* volume_list;
  uint8_t collect_all;   // opaque hits do not cut the list
  uint8_t keep_nearest;  // neither a cut nor a full list is done: the slots hold the nearest hits
  float max_t;           // the far limit: the ray's maximum distance, then shrinking
  MemPool* pool;

  // The entries follow the header, the deferred area follows the entries.
  HitEntry* entries() { return reinterpret_cast<HitEntry*>(this + 1); }
  const HitEntry* entries() const { return reinterpret_cast<const HitEntry*>(this + 1); }
  DeferredMember* deferred() { return reinterpret_cast<DeferredMember*>(entries() + capacity); }
};

// Bytes of a list of capacity entries, with or without its deferred area.
uint64_t HitListBytes(uint32_t capacity, bool with_deferred);
// A cleared list in the pool, far limit max_t; null when the pool cannot supply it.
HitList* HitListCreate(MemPool* pool, uint32_t capacity, float max_t, bool with_deferred);

// Offers a surface hit that has passed the object's own acceptance rules (sidedness, self
// shadowing). Keeps it when mindist < t <= max_t and the list has room for it; opaque says
// whether the hit cuts the list. Returns whether the hit was kept.
bool HitListOffer(HitList* list, const IsectRay* ray, ObjectRef* obj, uint32_t prim, float t, float u,
                  float v, bool opaque);

// Appends a deferred member reached at entry distance t; false when the area is full. The
// reference's parent chain becomes shared with the record.
bool HitListDefer(HitList* list, float t, const IsectRay* ray, ObjectRef* ref);

}  // namespace kivrel
