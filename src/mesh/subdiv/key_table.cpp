/*
 * Looks up, adds and rehashes keys through one shared probe, which yields either the key's slot or
 * the empty slot where it belongs. Insertion makes room through reserve before probing, so the
 * index it gets belongs to the current arrays. Growth moves the slots, so slot pointers obtained
 * earlier must not be used after it.
 */
#include "mesh/subdiv/key_table.h"

#include <algorithm>

#include "math/hash.h"
#include "mesh/mesh_buffer.h"

namespace kivrel {
namespace {

constexpr uint64_t kMinCapacity = 32;
constexpr uint32_t kSeed = 0xDEADBF08u;

}  // namespace

uint32_t KeyTableHash(uint64_t key) {
  uint32_t a = uint32_t(key) + kSeed, b = uint32_t(key >> 32) + kSeed, c = kSeed;
  Lookup3Mix(a, b, c);
  return c;
}

uint64_t KeyTable::probe(uint64_t key) const {
  const uint64_t mask = capacity_ - 1;
  uint64_t i = KeyTableHash(key) & mask;
  // Ends for an absent key only because insert keeps at least one slot empty.
  for (uint64_t step = 1; occupied_[i] && slots_[i].key != key; ++step) i = (i + step) & mask;
  return i;
}

KeyTable::Slot* KeyTable::find(uint64_t key) const {
  // Also covers capacity 0, where the mask would wrap to all ones.
  if (count_ == 0) return nullptr;
  const uint64_t i = probe(key);
  return occupied_[i] ? &slots_[i] : nullptr;
}

KeyTable::Slot* KeyTable::insert(uint64_t key) {
  // With capacity 32, the 25th insertion sees 24 * 4 >= 32 * 3 and asks for 64.
  const uint64_t wanted = count_ * 4 >= capacity_ * 3 ? std::max(count_ + 1, 2 * capacity_) : count_ + 1;
  if (!reserve(wanted)) return nullptr;
  const uint64_t i = probe(key);
  if (!occupied_[i]) {
    occupied_[i] = 1;
    slots_[i] = {key, 0};
    ++count_;
  }
  return &slots_[i];
}

bool KeyTable::reserve(uint64_t n) {
  if (capacity_ >= n) return true;
  uint64_t capacity = std::max(kMinCapacity, capacity_);
  while (capacity < n) capacity *= 2;
  Slot* slots = MeshAlloc<Slot>(capacity, true);
  uint8_t* occupied = slots ? MeshAlloc<uint8_t>(capacity, true) : nullptr;
  if (!occupied) {
    FreeBlock(slots);
    return false;
  }
  Slot* old_slots = slots_;
  uint8_t* old_occupied = occupied_;
  const uint64_t old_capacity = capacity_, old_count = count_;
  // The new arrays go in before rehashing because probe reads the members.
  slots_ = slots;
  occupied_ = occupied;
  capacity_ = capacity;
  count_ = 0;
  for (uint64_t i = 0; i < old_capacity && count_ < old_count; ++i) {
    if (!old_occupied[i]) continue;
    const uint64_t j = probe(old_slots[i].key);
    occupied_[j] = 1;
    slots_[j] = old_slots[i];
    ++count_;
  }
  FreeBlock(old_slots);
  FreeBlock(old_occupied);
  return true;
}

void KeyTable::release() {
  FreeBlock(slots_);
  FreeBlock(occupied_);
  count_ = capacity_ = 0;
}

}  // namespace kivrel
