// A map from interned names to non-null pointers that many threads read while one at a time
// writes. Keys compare by handle and their hash is the one stored with the interned string,
// so a lookup computes nothing. Open addressing with steps 1, 2, 3, ... from the home slot.
//
// A removed entry keeps its value and loses its key, so that probes still step over it. The
// removed entries count towards the load with the live ones, and the table is rebuilt when
// together they fill more than half of it, so every probe for an absent key meets a free slot.
#pragma once

#include <cstdint>

#include "core/striped_rw_lock.h"
#include "ki/types.h"

namespace kivrel {

class SimpleHash {
 public:
  static constexpr uint32_t kInitialCapacity = 512;

  struct Entry {
    KtString key;
    void* value;
  };

  // An empty map of 512 slots; valid() is false when they could not be allocated.
  SimpleHash();
  ~SimpleHash() { freeStorage(); }
  SimpleHash(const SimpleHash&) = delete;
  SimpleHash& operator=(const SimpleHash&) = delete;

  bool valid() const { return table_ != nullptr; }

  // The value stored under key, or null.
  void* lookup(const KtString& key);
  // Stores or replaces; a null value or key is refused.
  void insert(const KtString& key, void* value);
  // Forgets key; an absent key changes nothing.
  void remove(const KtString& key);
  // Frees the table; the map holds nothing afterwards.
  void freeStorage();

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t removedCount() const { return removed_; }

 private:
  // The slot that holds key, or the free slot that ends its probe; remembers in *reuse the
  // first removed slot met on the way.
  Entry* probe(Entry* table, uint32_t capacity, const KtString& key, Entry** reuse) const;
  bool rebuild(uint32_t capacity);

  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t removed_ = 0;
  Entry* table_ = nullptr;
  StripedRWLock lock_;
};

}  // namespace kivrel
