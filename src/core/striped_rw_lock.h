// A reader-writer lock for maps that many threads read and one thread at a time writes.
// Readers count themselves in one of 64 counters, each on its own cache line, picked by a mix
// of the thread id, so concurrent readers on different threads do not contend. A writer takes
// the flag, which turns new readers back, and waits until every counter is 0.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/spin_lock.h"
#include "math/hash.h"

namespace kivrel {

class StripedRWLock {
 public:
  static constexpr int kStripes = 64;

  // Returns the stripe to hand back to unlockShared.
  int lockShared() {
    const int c = stripe();
    readers_[c].count.fetch_add(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_seq_cst) != 0) {
      readers_[c].count.fetch_sub(1, std::memory_order_seq_cst);
      // Wait behind the writer, then enter again.
      takeWriterFlag();
      readers_[c].count.fetch_add(1, std::memory_order_seq_cst);
      writer_.store(0, std::memory_order_seq_cst);
    }
    return c;
  }
  void unlockShared(int stripe) { readers_[stripe].count.fetch_sub(1, std::memory_order_release); }

  void lock() {
    takeWriterFlag();
    for (int c = 0; c < kStripes;) {
      if (readers_[c].count.load(std::memory_order_seq_cst) != 0) {
        CpuPause();
        c = 0;
      } else {
        ++c;
      }
    }
  }
  void unlock() { writer_.store(0, std::memory_order_release); }

  // The forms that never wait for the other side. A reader is turned back (-1) while a writer
  // holds the flag; a writer takes the flag with a tag of its own (not 0), which the readers
  // it turns back can read, and then waits for the readers already in to leave.
  int tryLockShared() {
    const int c = stripe();
    readers_[c].count.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return c;
    readers_[c].count.fetch_sub(1, std::memory_order_release);
    return -1;
  }
  bool tryTakeWriterFlag(uint32_t tag) {
    uint32_t none = 0;
    return writer_.compare_exchange_strong(none, tag, std::memory_order_seq_cst);
  }
  bool readersIn() const {
    for (const auto& r : readers_)
      if (r.count.load(std::memory_order_seq_cst) != 0) return true;
    return false;
  }
  uint32_t writerTag() const { return writer_.load(std::memory_order_relaxed); }

  // Clears every counter and the flag, as the load-time initialisers do.
  void reset() {
    for (auto& r : readers_) r.count.store(0, std::memory_order_relaxed);
    writer_.store(0, std::memory_order_relaxed);
  }

 private:
  static int stripe() { return int(Mix64(uint64_t(pthread_self())) & (kStripes - 1)); }
  void takeWriterFlag() {
    while (writer_.exchange(1, std::memory_order_seq_cst) != 0)
      while (writer_.load(std::memory_order_relaxed) != 0) CpuPause();
  }

  struct alignas(64) Stripe {
    std::atomic<uint32_t> count{0};
  };
  Stripe readers_[kStripes];
  alignas(64) std::atomic<uint32_t> writer_{0};
};

}  // namespace kivrel
