// Critical sections, threads and the captured processor set.
#include "core/threads.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "core/crash.h"
#include "core/memory.h"
#include "ki/thread.h"

namespace kivrel {
namespace {

// Keeps mutexes behind heap-allocated handles and starts threads on a chosen processor set. The
// affinity mask of the first thread to call CaptureProcessorMask is stored once; StartThread gives
// it to threads that bring no mask, and PinnedProcessorSet picks single processors from it. The
// set and count are written before the flag is released and not changed afterwards, so whoever
// sees the flag set may read both without the lock.
struct CapturedMask {
  std::mutex lock;  // serialises the capture; readers check the flag first
  std::atomic<bool> captured{false};
  cpu_set_t set;
  int count = 0;
};

// A function-local static is built at first use, so initialisers in other files can call this at
// load.
CapturedMask& Captured() {
  static CapturedMask mask;
  return mask;
}

// The mutex of a handle, null when the handle or its mutex is missing.
pthread_mutex_t* MutexOf(KtCritSec* cs) { return cs ? static_cast<pthread_mutex_t*>(*cs) : nullptr; }

// The handle is nulled before anything can fail, so after an error KiCritSecEnter returns EINVAL
// and KiCritSecClose does nothing.
int InitCritSec(KtCritSec* cs, int type) {
  if (!cs) return EINVAL;
  *cs = nullptr;
  auto* mutex = static_cast<pthread_mutex_t*>(KiMalloc_func(sizeof(pthread_mutex_t), "?", 0, "?"));
  if (!mutex) return ENOMEM;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  const int result = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (result != 0) {
    KiFree_func(mutex);
    return result;
  }
  *cs = mutex;
  return 0;
}

}  // namespace

int CaptureProcessorMask() {
  CapturedMask& m = Captured();
  std::lock_guard<std::mutex> hold(m.lock);
  if (!m.captured.load(std::memory_order_relaxed)) {
    CPU_ZERO(&m.set);
    pthread_getaffinity_np(pthread_self(), sizeof(m.set), &m.set);
    m.count = CPU_COUNT(&m.set);
    m.captured.store(true, std::memory_order_release);
  }
  return m.count;
}

bool CapturedProcessorMask(cpu_set_t* mask) {
  CapturedMask& m = Captured();
  if (!m.captured.load(std::memory_order_acquire)) return false;
  *mask = m.set;
  return true;
}

int CapturedProcessorCount() {
  CapturedMask& m = Captured();
  return m.captured.load(std::memory_order_acquire) ? m.count : 0;
}

// The index counts the processors in the mask, not their numbers: with {2, 3, 6}, 1 gives {3}, and
// 3 or more gives the whole mask.
cpu_set_t PinnedProcessorSet(uint32_t i) {
  // Capturing first makes the unlocked read of the set below valid.
  CaptureProcessorMask();
  const cpu_set_t& mask = Captured().set;
  uint32_t seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    if (seen++ == i) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return one;
    }
  }
  return mask;
}

namespace {

struct ThreadStart {
  void* (*fn)(void*);
  void* arg;
};

// Every thread the library starts runs on its own alternate signal stack.
void* ThreadMain(void* start) {
  // The start record is copied and freed before fn runs, so it is released even if fn never
  // returns.
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  SignalStack stack;
  return s.fn(s.arg);
}

}  // namespace

bool StartThread(pthread_t* thread, void* (*fn)(void*), void* arg, const cpu_set_t* affinity) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (!start) {
    *thread = 0;
    errno = ENOMEM;
    return false;
  }
  cpu_set_t captured;
  // With neither a given nor a captured mask, the new thread inherits its creator's affinity.
  if (!affinity && CapturedProcessorMask(&captured)) affinity = &captured;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Setting the mask in the attributes makes it hold from the thread's start.
  if (affinity) pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), affinity);
  const int result = pthread_create(thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    // ThreadMain did not run, so the record still belongs to this function.
    delete start;
    *thread = 0;
    errno = result;
  }
  return result == 0;
}

}  // namespace kivrel

using namespace kivrel;

int KiCritSecInit(KtCritSec* cs) { return InitCritSec(cs, PTHREAD_MUTEX_DEFAULT); }

// The owner may enter again, and must leave as many times as it entered.
int KiCritSecInitRecursive(KtCritSec* cs) { return InitCritSec(cs, PTHREAD_MUTEX_RECURSIVE); }

// No thread may hold the mutex or wait on it here. The handle is nulled, so a second close does
// nothing.
void KiCritSecClose(KtCritSec* cs) {
  pthread_mutex_t* mutex = MutexOf(cs);
  if (!mutex) return;
  pthread_mutex_destroy(mutex);
  KiFree_func(mutex);
  *cs = nullptr;
}

int KiCritSecEnter(KtCritSec* cs) {
  pthread_mutex_t* mutex = MutexOf(cs);
  return mutex ? pthread_mutex_lock(mutex) : EINVAL;
}

int KiCritSecLeave(KtCritSec* cs) {
  pthread_mutex_t* mutex = MutexOf(cs);
  return mutex ? pthread_mutex_unlock(mutex) : EINVAL;
}

pthread_t KiThreadCreate(void* (*fn)(void*), void* data) {
  pthread_t thread = 0;
  // The result can be ignored, since a failed start sets the thread to 0, which is also the answer
  // for a null fn.
  if (fn) StartThread(&thread, fn, data);
  return thread;
}

// Takes the 0 of a failed KiThreadCreate and answers ESRCH. A thread may be joined only once.
int KiThreadWait(pthread_t thread) { return thread ? pthread_join(thread, nullptr) : ESRCH; }

// Does nothing, as the join in KiThreadWait is what releases a thread.
void KiThreadClose(pthread_t) {}

pthread_t KiThreadSelf() { return pthread_self(); }
