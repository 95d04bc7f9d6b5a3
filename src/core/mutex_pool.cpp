// The pool of 4096 striped mutexes, made at load and kept to process exit.
#include "core/mutex_pool.h"

#include <atomic>

#include "ki/memory.h"

namespace kivrel {
namespace {

pthread_mutex_t* g_pool[MutexPool::kSize];
std::atomic<bool> g_pool_made{false};

pthread_mutex_t* MakeRecursiveMutex() {
  auto* mutex = static_cast<pthread_mutex_t*>(KiMalloc_func(sizeof(pthread_mutex_t), "?", 0, "?"));
  if (!mutex) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return mutex;
}

}  // namespace

void InitMutexPool() {
  if (g_pool_made.exchange(true)) return;
  for (auto& mutex : g_pool) mutex = MakeRecursiveMutex();
}

// An entry whose allocation failed at load stays null; locking through it does nothing, as
// the allocator has already reported the failure.
void MutexPool::lock(const void* object) {
  if (pthread_mutex_t* mutex = g_pool[indexOf(object)]) pthread_mutex_lock(mutex);
}

void MutexPool::unlock(const void* object) {
  if (pthread_mutex_t* mutex = g_pool[indexOf(object)]) pthread_mutex_unlock(mutex);
}

}  // namespace kivrel
