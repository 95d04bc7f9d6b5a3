// An open-addressing map from 64-bit keys to 32-bit values, for the tables of subdivision that
// are filled far more often than read: the welding of tessellated points and the split of
// face-varying data into vertices. Power-of-two capacity of at least 32, triangular probing
// (which visits every slot), occupancy in a byte array of its own so that probing empty slots
// never touches the slots, no removal of single keys, doubling when three quarters full.
#pragma once

#include <cstdint>

namespace kivrel {

// The lookup3 mix of the key's two halves, every word starting at 0xDEADBF08.
uint32_t KeyTableHash(uint64_t key);

class KeyTable {
 public:
  struct Slot {
    uint64_t key;
    uint32_t value;
  };

  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() { release(); }

  // The slot of the key, or null; never grows the table.
  Slot* find(uint64_t key) const;
  // The slot of the key, added with value 0 when absent. The table first doubles when three
  // quarters full, also for a key already present. Null, with the allocation error logged, when
  // the table cannot grow.
  Slot* insert(uint64_t key);
  // Makes the capacity at least n, keeping every key and value. False when the memory cannot be
  // had (the table is then unchanged).
  bool reserve(uint64_t n);
  // Frees the storage; the table is empty with capacity 0.
  void release();

  uint64_t count() const { return count_; }
  uint64_t capacity() const { return capacity_; }

 private:
  // The slot holding the key or the empty slot where it belongs.
  uint64_t probe(uint64_t key) const;

  Slot* slots_ = nullptr;
  uint8_t* occupied_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace kivrel
