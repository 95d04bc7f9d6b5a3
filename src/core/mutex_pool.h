// Striped mutexes that lock any object by its address, with no mutex stored in the object.
// Code that builds or caches something lazily on first use (accelerators, caches, light
// helpers) takes the pool mutex of the object's address. Unrelated objects may share a
// mutex; the mutexes are recursive, so code that runs plug-in callbacks under one cannot
// deadlock when the callback comes back to the same mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "math/hash.h"

namespace kivrel {

class MutexPool {
 public:
  static constexpr uint32_t kSize = 4096;

  static uint32_t indexOf(const void* object) {
    return uint32_t(Mix64(uint64_t(uintptr_t(object))) & (kSize - 1));
  }
  static void lock(const void* object);
  static void unlock(const void* object);
};

// Allocates and initialises the 4096 mutexes; the library's load-time initialiser runs it.
// Running it again does nothing.
void InitMutexPool();

// Holds the pool mutex of an object for a scope.
class PoolLock {
 public:
  explicit PoolLock(const void* object) : object_(object) { MutexPool::lock(object_); }
  ~PoolLock() { MutexPool::unlock(object_); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

 private:
  const void* object_;
};

}  // namespace kivrel
