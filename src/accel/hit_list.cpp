/*
 * Keeps one ray's surface hits sorted by distance in a single pool block whose capacity is fixed
 * at creation. Each offer is turned away, cuts the list or shifts farther entries along, and the
 * far limit shrinks with it. Deferred members fill their own area in arrival order.
 */
#include "accel/hit_list.h"

#include "core/mem_pool.h"

namespace kivrel {

uint64_t HitListBytes(uint32_t capacity, bool with_deferred) {
  return sizeof(HitList) + uint64_t(capacity) * sizeof(HitEntry) +
         (with_deferred ? HitList::kDeferredSlots * sizeof(DeferredMember) : 0);
}

HitList* HitListCreate(MemPool* pool, uint32_t capacity, float max_t, bool with_deferred) {
  static_assert(sizeof(HitList) % alignof(HitEntry) == 0);
  auto* list = static_cast<HitList*>(MemPoolAlloc(HitListBytes(capacity, with_deferred), pool));
  if (!list) return nullptr;
  *list = HitList{0, capacity, 0, 0, with_deferred ? HitList::kDeferredSlots : 0, nullptr, 0, 0, max_t, pool};
  if (capacity) list->entries()[0].robj = ObjectRef{nullptr, nullptr, 0, 0, pool};
  return list;
}

namespace {

// The first slot whose hit is not nearer than t, so a new hit goes before equal ones.
uint32_t InsertionSlot(const HitList* list, float t) {
  const HitEntry* e = list->entries();
  uint32_t i = 0;
  while (i < list->count && e[i].t < t) ++i;
  return i;
}

}  // namespace

bool HitListOffer(HitList* list, const IsectRay* ray, ObjectRef* obj, uint32_t prim, float t, float u,
                  float v, bool opaque) {
  if (!(ray->mindist < t && t <= list->max_t)) return false;  // a NaN t fails too
  const uint32_t i = InsertionSlot(list, t);
  // Every slot holds a nearer hit, or the list has no slots at all.
  if (i == list->capacity) return false;
  HitEntry* e = list->entries();
  if (opaque && !list->collect_all) {
    // Of two opaque hits at the far limit the lower primitive wins, whichever came first.
    if (i < list->count && t == list->max_t && e[i].prim <= prim) return false;
    // An opaque hit at 2 offered to 1, 3, 5 leaves 1, 2 and a far limit of 2.
    list->count = i + 1;
    list->max_t = t;
    list->done = ray->shadow_from_point && !list->keep_nearest;
  } else {
    // Once full, the farthest entry falls off: four slots with 1, 2, 3, 4 that receive 2.5 hold 1,
    // 2, 2.5, 3, and max_t becomes 3.
    list->count = list->count + 1 < list->capacity ? list->count + 1 : list->capacity;
    for (uint32_t j = list->count - 1; j > i; --j) e[j] = e[j - 1];
  }
  e[i] = HitEntry{t, u, v, prim, *obj};
  // Zero on both sides makes the next pushParent copy the array, so the caller's later pushes
  // cannot overwrite the recorded chain.
  e[i].robj.capacity = 0;
  obj->capacity = 0;
  if (list->count == list->capacity) {
    list->max_t = e[list->capacity - 1].t;
    list->done = ray->shadow_from_point && !list->keep_nearest;
  }
  return true;
}

bool HitListDefer(HitList* list, float t, const IsectRay* ray, ObjectRef* ref) {
  if (list->deferred_count >= list->deferred_capacity) return false;
  DeferredMember& d = list->deferred()[list->deferred_count++];
  d = DeferredMember{t, ray->origin, ray->dir, *ref};
  d.ref.capacity = 0;
  ref->capacity = 0;
  return true;
}

}  // namespace kivrel
