// Thread creation for the whole library, and the processor set that worker pinning captures.
// Affinity is only ever given to threads being created, through their attributes, so no
// thread that exists already (a host's thread above all) has its processor set changed.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <new>

namespace kivrel {

// An object of type T for each thread that asks for one, made at its first request and
// destroyed when the thread ends. A thread_local with a destructor would be registered with
// the C library at its first use, and that registration ends the process when it cannot
// allocate; this one is kept under a key made at load, and a thread that cannot have its
// object gets null. Define one at namespace scope: it is never destroyed, since threads may
// end while the process exits.
template <class T>
class PerThread {
 public:
  PerThread() noexcept { made_ = pthread_key_create(&key_, Destroy) == 0; }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T* get() noexcept {
    void* held = made_ ? pthread_getspecific(key_) : nullptr;
    if (held || !made_) return static_cast<T*>(held);
    T* object = new (std::nothrow) T();
    if (object && pthread_setspecific(key_, object) != 0) {
      delete object;
      object = nullptr;
    }
    return object;
  }

 private:
  static void Destroy(void* object) { delete static_cast<T*>(object); }
  pthread_key_t key_{};
  bool made_ = false;
};

// The captured set is the calling thread's processor set at the first pinned resize. Taken
// once per process; later captures return the set already held. Returns its processor count.
int CaptureProcessorMask();
// Copies the captured set into *mask; false while none was captured.
bool CapturedProcessorMask(cpu_set_t* mask);
// Processors in the captured set; 0 while none was captured.
int CapturedProcessorCount();

// The i-th processor of the captured set, in increasing processor order, alone in a set; the
// whole captured set when it has fewer than i + 1 processors. Captures first when needed.
cpu_set_t PinnedProcessorSet(uint32_t i);

// Starts a joinable thread with the given processor set, or with the captured set when
// affinity is null and one was captured, or with default attributes. Returns false (and
// leaves *thread 0, with errno saying why) when the thread cannot be made.
bool StartThread(pthread_t* thread, void* (*fn)(void*), void* arg, const cpu_set_t* affinity = nullptr);

}  // namespace kivrel
