// Spin locks for the short critical sections of the core: a 32-bit word taken by atomic
// exchange, spinning on plain reads with a pause so that waiting threads do not hammer the line.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cstdint>

namespace kivrel {

inline void CpuPause() { _mm_pause(); }

class SpinLock {
 public:
  void lock() {
    while (word_.exchange(1, std::memory_order_acquire) != 0)
      while (word_.load(std::memory_order_relaxed) != 0) CpuPause();
  }
  bool try_lock() { return word_.exchange(1, std::memory_order_acquire) == 0; }
  void unlock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};
};

}  // namespace kivrel
