// The choice of accelerator for a primitive set: nothing to intersect gives the empty one,
// a set small enough for one leaf a list, and any other a hierarchy of its key count.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "accel/bvh.h"
#include "accel/list_accel.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/time_string.h"
#include "ki/msg.h"

namespace kivrel {

namespace create_accel {

// The identity order of a list, padded to whole packets in every key interval.
template <class Set>
bool CommitListOrder(Set* set) {
  const uint32_t n = set->count(), intervals = set->keys() > 1 ? set->keys() - 1 : 1;
  const uint32_t padded = PacketCount(*set) * Set::kPacket;
  std::vector<uint32_t> order;
  try {
    order.resize(uint64_t(padded) * intervals);
  } catch (const std::bad_alloc&) {
    LogFailedAllocation(uint64_t(padded) * intervals * sizeof(uint32_t));
    return false;
  }
  for (uint32_t s = 0; s < intervals; ++s)
    for (uint32_t i = 0; i < padded; ++i) order[uint64_t(s) * padded + i] = s * n + (i < n ? i : n - 1);
  return set->commit(order);
}

template <class A, class... Args>
Accel* New(Args... args) {
  Accel* accel = new (std::nothrow) A(args...);
  if (!accel) LogFailedAllocation(sizeof(A));
  return accel;
}

// The creation time of an accelerator, and the debug line of one that is complete at once
// (a hierarchy logs its own when its build ends).
template <class Set>
void NoteCreated(const Accel* accel, const Set& set, uint64_t start) {
  const uint32_t n = set.count(), keys = set.keys();
  const uint64_t elapsed = WallClockMicros() - start;
  if (ThreadStats* stats = GetThreadStats()) StatAdd(stats, stats->accel_build_time, elapsed);
  const bool complete = n <= Set::kMaxLeaf || keys == 0;
  if (!complete || !Set::kLogListBuild || n < 2 || RenderAborted()) return;
  TimeString text;
  text.format(elapsed, TimeString::kPadNone, 2);
  KiMsgDebug("[accel] %s done - %s - %d prims, %d key%s", accel->name(), text.c_str(), int(n), int(keys),
             keys >= 2 ? "s" : "");
}

}  // namespace create_accel

// A new accelerator over the set, or null when there is nothing to intersect and the caller
// asks for none (object lists), or when the list order cannot be committed.
template <PrimitiveSet Set>
Accel* CreateAccel(Set* set, bool null_when_empty = false) {
  const uint64_t start = WallClockMicros();
  const uint32_t n = set->count(), keys = set->keys();
  using create_accel::New;
  Accel* accel = nullptr;
  if (n == 0 || keys == 0) {
    if (null_when_empty) return nullptr;
    accel = New<EmptyAccel>();
  } else if (n <= Set::kMaxLeaf) {
    if (!create_accel::CommitListOrder(set)) return nullptr;
    if (keys == 1)
      accel = New<ListAccel<Set>>(set);
    else
      accel = New<MotionListAccel<Set>>(set);
  } else if (keys == 1) {
    accel = New<BVH<Set>>(set);
  } else {
    accel = New<BVHMotion<Set>>(set);
  }
  if (!accel) return nullptr;
  create_accel::NoteCreated(accel, *set, start);
  return accel;
}

}  // namespace kivrel
