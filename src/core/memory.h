// The library's allocator: the exported KiMalloc family (ki/memory.h), aligned blocks, the
// release of free allocator memory to the system, and the check at load of which allocator
// serves the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/striped_rw_lock.h"
#include "ki/memory.h"

namespace kivrel {

// True when the library's own allocator serves the process (decided once at load).
bool AllocatorInUse();

// When the library's allocator holds more than 100 MiB of free pages, hands them back.
// Run after the library frees memory; it takes the allocator's lock, so never per sample.
void ReleaseAllocatorMemory();
// Hands every free page of the library's allocator back, whatever their amount: after a block
// of megabytes is freed for good, which that allocator would keep resident (the C library's
// gives such a block straight back).
void ReleaseFreedPages();
// Hands every free page back, whatever their amount, with the calling thread's cache: at
// session end, when what the session freed would otherwise stay with the allocator and add up
// over many sessions.
void ReleaseAllAllocatorMemory();

// What the process does when an allocation fails (see memory_reserve.cpp). HoldMemoryReserve
// takes the reserve of address space when it is not held; false when there is no room for it.
// Without the library's allocator in the process there is nothing to keep, and it is true.
bool HoldMemoryReserve();
// Whether an allocation that failed `attempt` times is worth one more try: the reserve was
// given back for it, or the thread, inside the texture system, waited a moment. Called from
// inside the allocator, so it takes no lock and allocates nothing.
bool MoreMemoryFor(unsigned attempt) noexcept;
// Marks the calling thread as inside the texture system while it lives; such a thread is
// inside a call of the image library too (ImageLibraryCall).
struct TextureSystemCall {
  TextureSystemCall();
  ~TextureSystemCall();
  TextureSystemCall(const TextureSystemCall&) = delete;
  TextureSystemCall& operator=(const TextureSystemCall&) = delete;
};
// Marks the calling thread as inside a call of the image library, which does not survive a
// failed allocation (its table of unique strings, the resize of its thread pool, its image
// cache, its file writers), while it lives. An allocation that fails there is given the reserve of such calls
// (MoreImageLibraryMemory), which the end of the outermost call takes again.
struct ImageLibraryCall {
  ImageLibraryCall();
  ~ImageLibraryCall();
  ImageLibraryCall(const ImageLibraryCall&) = delete;
  ImageLibraryCall& operator=(const ImageLibraryCall&) = delete;
};
// Marks every thread of the process in the same way while it lives: the image library's thread
// pool, when it is made, starts threads that allocate on their own before they wait for work.
struct ImageLibraryPoolStart {
  ImageLibraryPoolStart();
  ~ImageLibraryPoolStart();
  ImageLibraryPoolStart(const ImageLibraryPoolStart&) = delete;
  ImageLibraryPoolStart& operator=(const ImageLibraryPoolStart&) = delete;
};
// Takes that reserve when it is not held; false when there is no memory for it.
bool HoldImageLibraryReserve();
// For a thread inside such a call, or any thread while the pool starts: gives the reserve
// back, so that one more try may succeed; false when the thread is elsewhere or the reserve is
// gone. Takes no lock.
bool MoreImageLibraryMemory() noexcept;
// Whether the reserve was given back since it was last taken: memory ran out.
bool MemoryReserveSpent();
// When memory ran out, logs so once until the reserve is taken again and fails the render;
// returns whether memory ran out. Cheap while it has not.
bool StopIfMemoryRanOut();

// A block of bytes that reads as zero until it is written. A large one comes straight from the
// system as pages that are zero when first touched, so making it costs no time and no resident
// memory: an image of gigabytes of which a render writes a part takes what that part needs, and
// a stop does not wait for the rest to be cleared.
class ZeroedBytes {
 public:
  ZeroedBytes() = default;
  ~ZeroedBytes() { release(); }
  ZeroedBytes(const ZeroedBytes&) = delete;
  ZeroedBytes& operator=(const ZeroedBytes&) = delete;

  // A block of `bytes` (at least 1) in place of the one held; false, holding none, when it
  // cannot be had.
  bool allocate(uint64_t bytes);
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool mapped_ = false;
};

// The error for an allocation of `bytes` that failed outside the library's allocator (a
// container's growth, an object made with new): the message of a failed KiMalloc.
void LogFailedAllocation(uint64_t bytes);
// How many allocation errors the calling thread has logged: a long step that fails compares
// it before and after, to tell memory that ran out from its own reasons.
uint64_t AllocationFailuresOnThisThread();
// Counts a failure that the caller reports in its own words, or not at all (an operator new
// that throws), among the calling thread's.
void CountAllocationFailure() noexcept;

// Logs the exception being handled as the error of `where` (an exported call or a worker's
// work): memory that ran out, a thread that could not start, or what the exception says.
// Call it only inside a catch block.
void LogEscapedException(const char* where);

// Runs f, and when it throws, logs that as the error of `where` and returns `failed`: the
// edge of an exported call, which no exception may cross.
template <class R, class F>
R NoThrow(const char* where, R failed, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    LogEscapedException(where);
    return failed;
  }
}
template <class F>
bool NoThrow(const char* where, F&& f) noexcept {
  return NoThrow(where, false, [&] {
    f();
    return true;
  });
}

// Blocks aligned to a power of two; null on failure, which the caller reports.
void* AllocAligned(size_t bytes, size_t alignment);
void FreeAligned(void* block);

// Guards the memory categories of the shared statistics block.
StripedRWLock& MemUsageLock();

// Finds out at load which module supplies malloc to the process and so whether the
// library's own allocator serves it; warns about allocators that do not fit.
void CheckAllocator();

// What the check makes of the module that supplies malloc.
struct AllocatorModule {
  const char* path = nullptr;     // null when the loader cannot tell
  bool is_library = false;        // the module is this library
  bool is_own_allocator = false;  // the module is the allocator this library links
};
using NmRunner = bool (*)(const std::vector<std::string>& argv, std::vector<std::string>* lines);
// Decides, logging the check's warnings; true when the library's allocator may be used.
bool ClassifyAllocator(const AllocatorModule& module, NmRunner run_nm);

}  // namespace kivrel
