// HashNoDel: an open-addressing map in two flat arrays, the entries and a byte of occupancy
// for each. It grows by doubling once three quarters of its slots are in use and can only be
// emptied as a whole, so an entry always lies on its key's probe sequence before any free slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "math/string_hash.h"

namespace kivrel::selftest {

// String keys hash with SuperFastHash of their text up to the first zero byte; the bytes
// after it still take part in the comparison.
struct SuperFastKeyHash {
  uint32_t operator()(const std::string& key) const { return SuperFastHash(key.c_str()); }
};

template <typename Key, typename Value, typename Hash = SuperFastKeyHash>
class HashNoDel {
 public:
  struct Entry {
    Key first{};
    Value second{};
  };

  template <bool kConst>
  class Iterator {
   public:
    using Table = std::conditional_t<kConst, const HashNoDel, HashNoDel>;
    using Reference = std::conditional_t<kConst, const Entry&, Entry&>;
    using Pointer = std::conditional_t<kConst, const Entry*, Entry*>;

    constexpr Iterator(Table* table, uint64_t slot) : table_(table), slot_(slot) {}
    // A table's iterator converts to its read-only form.
    template <bool kOther>
    requires(kConst && !kOther) constexpr Iterator(const Iterator<kOther>& other)
        : table_(other.table()), slot_(other.slot()) {}

    constexpr Reference operator*() const { return table_->entries_[slot_]; }
    constexpr Pointer operator->() const { return &table_->entries_[slot_]; }
    constexpr Iterator& operator++() {
      slot_ = table_->NextOccupied(slot_ + 1);
      return *this;
    }
    template <bool kOther>
    constexpr bool operator==(const Iterator<kOther>& other) const {
      return slot_ == other.slot();
    }
    constexpr Table* table() const { return table_; }
    constexpr uint64_t slot() const { return slot_; }

   private:
    Table* table_;
    uint64_t slot_;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  constexpr HashNoDel() = default;
  HashNoDel(const HashNoDel&) = delete;
  HashNoDel& operator=(const HashNoDel&) = delete;
  constexpr ~HashNoDel() { Release(entries_, occupied_); }

  // Adds the pair when the key is absent; a present key keeps the value it has.
  void insert(const Key& key, const Value& value) {
    Grow();
    const auto [slot, found] = Search(key);
    if (!found) Occupy(slot, key, value);
  }

  // The stored value, after adding the key with a zero value when it is absent.
  Value& operator[](const Key& key) {
    Grow();
    const auto [slot, found] = Search(key);
    if (!found) Occupy(slot, key, Value{});
    return entries_[slot].second;
  }

  constexpr iterator find(const Key& key) { return iterator(this, FindSlot(key)); }
  constexpr const_iterator find(const Key& key) const { return const_iterator(this, FindSlot(key)); }

  constexpr iterator begin() { return iterator(this, FirstSlot()); }
  constexpr const_iterator begin() const { return const_iterator(this, FirstSlot()); }
  constexpr iterator end() { return iterator(this, nslots_); }
  constexpr const_iterator end() const { return const_iterator(this, nslots_); }

  constexpr uint64_t size() const { return nused_; }
  constexpr uint64_t capacity() const { return nslots_; }

  // Forgets every entry and keeps the slots; the old keys stay until they are overwritten.
  constexpr void clear() {
    nused_ = 0;
    if (occupied_) std::fill_n(occupied_, nslots_, uint8_t(0));
  }

 private:
  static constexpr uint64_t kMinSlots = 32;
  static constexpr uint64_t kMaxSlots = uint64_t(1) << 40;

  struct Probe {
    uint64_t slot;
    bool found;
  };

  // Home slot, then 1, 2, 3, ... slots further: with a power-of-two count this reaches every
  // slot, and the table always keeps a quarter of them free, so a search always ends.
  Probe Search(const Key& key) const {
    const uint64_t mask = nslots_ - 1;
    uint64_t slot = Hash()(key) & mask;
    for (uint64_t step = 1; occupied_[slot]; ++step) {
      if (SameKey(entries_[slot].first, key)) return {slot, true};
      slot = (slot + step) & mask;
    }
    return {slot, false};
  }

  static bool SameKey(const Key& a, const Key& b) {
    if constexpr (std::is_same_v<Key, std::string>)
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
    else
      return a == b;
  }

  constexpr uint64_t FindSlot(const Key& key) const {
    if (nused_ == 0) return nslots_;
    const Probe probe = Search(key);
    return probe.found ? probe.slot : nslots_;
  }

  constexpr uint64_t FirstSlot() const { return nused_ == 0 ? nslots_ : NextOccupied(0); }

  constexpr uint64_t NextOccupied(uint64_t slot) const {
    while (slot < nslots_ && !occupied_[slot]) ++slot;
    return slot;
  }

  template <typename V>
  void Occupy(uint64_t slot, const Key& key, V&& value) {
    entries_[slot].first = key;
    entries_[slot].second = std::forward<V>(value);
    occupied_[slot] = 1;
    ++nused_;
  }

  // Checked before every insertion, also of a present key: a table three quarters full doubles.
  void Grow() {
    uint64_t wanted = nused_ + 1;
    if (4 * nused_ >= 3 * nslots_) wanted = std::max(wanted, 2 * nslots_);
    Resize(wanted);
  }

  void Resize(uint64_t wanted) {
    if (nslots_ >= wanted) return;
    // Doubling past this would wrap; no table of the tests comes near it.
    if (wanted > kMaxSlots) throw std::bad_alloc();
    uint64_t slots = std::max(nslots_, kMinSlots);
    while (slots < wanted) slots *= 2;
    slots = std::min(slots, kMaxSlots);  // tells the compiler the array sizes cannot wrap

    Entry* old_entries = entries_;
    uint8_t* old_occupied = occupied_;
    const uint64_t old_slots = nslots_;
    const uint64_t old_used = nused_;
    Entry* new_entries = new Entry[slots]();
    uint8_t* new_occupied = nullptr;
    try {
      new_occupied = new uint8_t[slots]();
    } catch (...) {
      delete[] new_entries;
      throw;
    }
    entries_ = new_entries;
    occupied_ = new_occupied;
    nslots_ = slots;
    nused_ = 0;
    for (uint64_t slot = 0; slot < old_slots && nused_ < old_used; ++slot)
      if (old_occupied[slot]) Rehome(std::move(old_entries[slot]));
    Release(old_entries, old_occupied);
  }

  // Keys are distinct, so a moved entry only needs the first free slot of its sequence.
  void Rehome(Entry&& entry) {
    const uint64_t slot = Search(entry.first).slot;
    entries_[slot] = std::move(entry);
    occupied_[slot] = 1;
    ++nused_;
  }

  static constexpr void Release(Entry* entries, uint8_t* occupied) {
    delete[] entries;
    delete[] occupied;
  }

  Entry* entries_ = nullptr;
  uint8_t* occupied_ = nullptr;
  uint64_t nused_ = 0;
  uint64_t nslots_ = 0;
};

}  // namespace kivrel::selftest
