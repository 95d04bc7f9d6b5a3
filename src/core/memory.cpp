// The exported allocation calls, aligned blocks, the release check and the lock of the memory
// categories (whose accounting, KiAddMemUsage, is in mem_usage.cpp).
//
// The calls go through the process's malloc family. In a host where the library's allocator
// serves the process, that is the library's own tcmalloc (the forwards of allocator/); where
// another allocator came first, every block stays with that one, so a block from here can be
// freed, resized or measured anywhere in the process.
#include "core/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>

#include "core/log.h"
#include "core/sysinfo.h"

#ifdef KI_HAVE_TCMALLOC
#include <gperftools/malloc_extension_c.h>
// The test binaries link the library's objects without tcmalloc; there these are null.
#pragma weak MallocExtension_GetNumericProperty
#pragma weak MallocExtension_ReleaseFreeMemory
#pragma weak MallocExtension_MarkThreadIdle
#endif

namespace kivrel {

namespace {

constinit StripedRWLock mem_usage_lock;

unsigned long long VirtualMiB() { return (unsigned long long)(GetVirtualMemory() >> 20); }

// Allocation and reallocation failures are separate messages, each with its own repeat count.
enum class AllocCall { kAllocate, kReallocate };

thread_local uint64_t t_allocation_failures = 0;

void LogAllocationFailure(AllocCall call, uint64_t size, const char* file, int line, const char* function) {
  ++t_allocation_failures;
  const auto bytes = (unsigned long long)size;
  file = file ? file : "?";
  function = function ? function : "?";
  if (call == AllocCall::kAllocate) {
    if (line != 0)
      KiMsgError("can't allocate %llu bytes in %s:%s():%d (virtual memory : %llu Mb)", bytes, file, function,
                 line, VirtualMiB());
    else
      KiMsgError("can't allocate %llu bytes (virtual memory : %llu Mb)", bytes, VirtualMiB());
  } else if (line != 0) {
    KiMsgError("can't reallocate %llu bytes in %s:%s():%d (virtual memory : %llu Mb)", bytes, file, function,
               line, VirtualMiB());
  } else {
    KiMsgError("can't reallocate %llu bytes (virtual memory : %llu Mb)", bytes, VirtualMiB());
  }
}

}  // namespace

uint64_t AllocationFailuresOnThisThread() { return t_allocation_failures; }

void CountAllocationFailure() noexcept { ++t_allocation_failures; }

void LogFailedAllocation(uint64_t bytes) {
  LogAllocationFailure(AllocCall::kAllocate, bytes, nullptr, 0, nullptr);
}

// The log keeps working without memory of its own: a message that cannot be formatted is
// dropped, never thrown.
void LogEscapedException(const char* where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    KiMsgError("%s: out of memory (virtual memory : %llu Mb)", where, VirtualMiB());
  } catch (const std::system_error& e) {
    KiMsgError("%s: %s (virtual memory : %llu Mb)", where, e.what(), VirtualMiB());
  } catch (const std::exception& e) {
    KiMsgError("%s: %s", where, e.what());
  } catch (...) {
    KiMsgError("%s: unknown error", where);
  }
}

StripedRWLock& MemUsageLock() { return mem_usage_lock; }

void ReleaseAllocatorMemory() {
#ifdef KI_HAVE_TCMALLOC
  constexpr size_t kReleaseThreshold = size_t(100) << 20;
  if (!AllocatorInUse() || !MallocExtension_GetNumericProperty) return;
  size_t free_bytes = 0;
  if (MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes) &&
      free_bytes > kReleaseThreshold)
    MallocExtension_ReleaseFreeMemory();
#endif
}

void ReleaseFreedPages() {
#ifdef KI_HAVE_TCMALLOC
  if (AllocatorInUse() && MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
#endif
}

// The calling thread's cache goes back first: it is the host's thread, which lives on, and the
// blocks a session freed on it would otherwise stay out of reach of the release. The C
// library's allocator gives back the free pages of every arena, those between blocks in use
// too: it keeps them where another allocator serves the process, or none of its own is there.
void ReleaseAllAllocatorMemory() {
#ifdef KI_HAVE_TCMALLOC
  if (AllocatorInUse() && MallocExtension_ReleaseFreeMemory) {
    if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
    MallocExtension_ReleaseFreeMemory();
  }
#endif
  malloc_trim(0);
}

void* AllocAligned(size_t bytes, size_t alignment) {
  if (!std::has_single_bit(alignment)) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  return posix_memalign(&block, alignment, bytes) == 0 ? block : nullptr;
}

void FreeAligned(void* block) {
  if (!block) return;
  std::free(block);
  ReleaseAllocatorMemory();
}

namespace {
// Below this a block comes from the allocator, cleared.
constexpr uint64_t kMappedZeroes = uint64_t(1) << 20;
}  // namespace

bool ZeroedBytes::allocate(uint64_t bytes) {
  release();
  if (bytes == 0) bytes = 1;
  if (bytes >= kMappedZeroes) {
    void* block = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(block);
    mapped_ = true;
  } else {
    data_ = static_cast<uint8_t*>(std::calloc(size_t(bytes), 1));
    if (!data_) return false;
  }
  size_ = bytes;
  return true;
}

void ZeroedBytes::release() {
  if (!data_) return;
  if (mapped_)
    munmap(data_, size_t(size_));
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace kivrel

using namespace kivrel;

void* KiMalloc_func(uint64_t size, const char* file, int line, const char* function) {
  if (size == 0) return nullptr;
  void* block = std::malloc(size_t(size));
  if (!block) LogAllocationFailure(AllocCall::kAllocate, size, file, line, function);
  return block;
}

void* KiRealloc_func(void* block, uint64_t size, const char* file, int line, const char* function) {
  if (size == 0) {
    KiFree_func(block);
    return nullptr;
  }
  void* grown = std::realloc(block, size_t(size));
  if (!grown) LogAllocationFailure(AllocCall::kReallocate, size, file, line, function);
  return grown;
}

void KiFree_func(void* block) {
  if (!block) return;
  std::free(block);
  ReleaseAllocatorMemory();
}
