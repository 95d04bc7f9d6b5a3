// Atomic read-modify-write on plain integers, for code that shares a counter or a state byte
// without wrapping it in std::atomic. Every operation is one indivisible step with full
// ordering and returns the value the variable held just before it. The operand converts to
// the variable's type first, so AtomicAdd(u, -2) on an unsigned u subtracts 2 and wraps.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "core/spin_lock.h"

namespace kivrel {

template <class T>
concept AtomicInteger =
    std::integral<T> && !std::same_as<T, bool> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8);

// The operand type is deduced from the variable alone.
template <class T>
using AtomicOperand = std::type_identity_t<T>;

template <AtomicInteger T>
inline T AtomicAdd(T& var, AtomicOperand<T> delta) {
  return std::atomic_ref<T>(var).fetch_add(delta, std::memory_order_seq_cst);
}

template <AtomicInteger T>
inline T AtomicSub(T& var, AtomicOperand<T> delta) {
  return std::atomic_ref<T>(var).fetch_sub(delta, std::memory_order_seq_cst);
}

template <AtomicInteger T>
inline T AtomicSwap(T& var, AtomicOperand<T> value) {
  return std::atomic_ref<T>(var).exchange(value, std::memory_order_seq_cst);
}

// Stores value only when var equals comparand; the previous value comes back either way.
template <AtomicInteger T>
inline T AtomicCompareAndSwap(T& var, AtomicOperand<T> comparand, AtomicOperand<T> value) {
  std::atomic_ref<T>(var).compare_exchange_strong(comparand, value, std::memory_order_seq_cst);
  return comparand;
}

// Orders every load and store before it ahead of every one after it. The thread sanitizer
// does not model fences, so its builds issue the instruction directly.
inline void MemoryFence() {
#if defined(__SANITIZE_THREAD__)
  asm volatile("mfence" ::: "memory");
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The spin-wait hint, for loops that poll a word another thread will change.
inline void SpinPause() { CpuPause(); }

}  // namespace kivrel
