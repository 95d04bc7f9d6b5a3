/*
 * Resolves interned names to pointers in one probed table whose slots are free, live or removed.
 * Lookups hold the lock shared, while insertion, removal and freeing hold it exclusively, and
 * probe and rebuild rely on the caller's hold. Insertion also does the upkeep, reusing a removed
 * slot or rebuilding before it takes a free one.
 */
#include "core/simple_hash.h"

#include <cstring>
#include <mutex>

#include "ki/memory.h"

namespace kivrel {
namespace {

// Zeroing matters: a null value marks a free slot, which is what ends a probe.
SimpleHash::Entry* NewTable(uint32_t capacity) {
  const uint64_t bytes = uint64_t(capacity) * sizeof(SimpleHash::Entry);
  void* table = KiMalloc_func(bytes, "?", 0, "?");
  if (table) std::memset(table, 0, bytes);
  return static_cast<SimpleHash::Entry*>(table);
}

bool IsRemoved(const SimpleHash::Entry& e) { return e.value && !e.key.handle(); }

class ReadHold {
 public:
  explicit ReadHold(StripedRWLock& lock) : lock_(lock), stripe_(lock.lockShared()) {}
  ~ReadHold() { lock_.unlockShared(stripe_); }

 private:
  StripedRWLock& lock_;
  int stripe_;
};

}  // namespace

SimpleHash::SimpleHash() : table_(NewTable(kInitialCapacity)) {
  if (table_) capacity_ = kInitialCapacity;
}

// The table never fills beyond half with live and removed entries together, so the probe,
// which visits distinct slots for the first capacity steps, always reaches a free one.
SimpleHash::Entry* SimpleHash::probe(Entry* table, uint32_t capacity, const KtString& key,
                                     Entry** reuse) const {
  // The mask needs a power-of-two capacity, kept by doubling from 512. From home slot 510 of 512
  // the probe visits 510, 511, 1, 4.
  const uint32_t mask = capacity - 1;
  uint32_t i = uint32_t(key.hash()) & mask;
  for (uint32_t step = 1; table[i].value; ++step) {
    if (table[i].key == key) return &table[i];
    if (reuse && !*reuse && IsRemoved(table[i])) *reuse = &table[i];
    i = (i + step) & mask;
  }
  return &table[i];
}

void* SimpleHash::lookup(const KtString& key) {
  if (!key.handle()) return nullptr;
  ReadHold hold(lock_);
  if (!table_) return nullptr;
  return probe(table_, capacity_, key, nullptr)->value;
}

void SimpleHash::insert(const KtString& key, void* value) {
  if (!key.handle() || !value) return;
  std::lock_guard<StripedRWLock> hold(lock_);
  if (!table_) return;
  Entry* reuse = nullptr;
  // The probe runs on past a removed slot, since the key may still be live further along and must
  // not be stored twice.
  Entry* e = probe(table_, capacity_, key, &reuse);
  if (e->value) {
    e->value = value;
    return;
  }
  if (reuse) {
    e = reuse;
    --removed_;
  } else if (2 * (count_ + removed_ + 1) > capacity_) {
    // Grow when live entries alone need it; otherwise the rebuild only sweeps removed ones.
    const uint32_t capacity = 2 * (count_ + 1) > capacity_ ? capacity_ * 2 : capacity_;
    // With 512 slots, 200 live and 56 removed entries rebuild at 512; 256 live ones grow it to
    // 1024. A failed rebuild leaves e valid in the old table, which then accepts entries up to 384
    // used slots.
    if (rebuild(capacity))
      e = probe(table_, capacity_, key, nullptr);
    else if (2 * (count_ + removed_ + 1) > capacity_ + capacity_ / 2)
      return;  // keep probes ending
  }
  e->key = key;
  e->value = value;
  ++count_;
}

void SimpleHash::remove(const KtString& key) {
  if (!key.handle()) return;
  std::lock_guard<StripedRWLock> hold(lock_);
  if (!table_) return;
  Entry* e = probe(table_, capacity_, key, nullptr);
  if (!e->value) return;
  e->key = KtString();
  --count_;
  ++removed_;
}

// Live entries are rehashed, so count_ stands; on failure nothing changes.
bool SimpleHash::rebuild(uint32_t capacity) {
  Entry* table = NewTable(capacity);
  if (!table) return false;
  for (uint32_t i = 0; i < capacity_; ++i) {
    const Entry& e = table_[i];
    if (e.value && e.key.handle()) *probe(table, capacity, e.key, nullptr) = e;
  }
  KiFree_func(table_);
  table_ = table;
  capacity_ = capacity;
  removed_ = 0;
  return true;
}

void SimpleHash::freeStorage() {
  std::lock_guard<StripedRWLock> hold(lock_);
  KiFree_func(table_);
  table_ = nullptr;
  capacity_ = count_ = removed_ = 0;
}

}  // namespace kivrel
