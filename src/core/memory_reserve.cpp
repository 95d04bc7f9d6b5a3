// What the process does when an allocation fails. Not every library that the library calls
// survives it: the image library keeps a tile whose pixels it could not allocate in its cache,
// and every thread that needs that tile then waits for it for ever. So the allocator's
// forwards ask here for more memory before they fail: first the reserve of address space that
// the process keeps for this moment, which the render notices is gone, says that memory ran
// out and stops; then, for a thread inside the texture system, a wait for the memory that the
// other threads give back as they leave it (its reads hold large buffers only for a moment).
// The next render takes the reserve again. The calls into the image library that cannot
// survive a failed allocation at all have a small reserve of their own, below.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "core/log.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/sysinfo.h"

namespace kivrel {

namespace {

// Enough for the work in flight when memory runs out, given back a part at a time: the large
// parts each for one read buffer of the image library (it takes 64 MiB to read a strip of some
// untiled files), the small ones for the small blocks that the threads still reading need to
// finish and give their buffers back; a thread that needs a large block meanwhile waits.
constexpr size_t kReserveParts[] = {size_t(80) << 20, size_t(80) << 20, size_t(16) << 20, size_t(16) << 20};
constexpr size_t kParts = std::size(kReserveParts);
// How long a thread inside the texture system waits for memory, in steps of a millisecond.
constexpr unsigned kWaitSteps = 5000;

std::atomic<void*> g_reserve[kParts] = {};
std::atomic<bool> g_reserve_spent{false};
std::atomic<bool> g_spent_reported{false};

thread_local unsigned t_texture_calls = 0;

// The image library survives no failed allocation in much of itself, whichever allocator
// serves the process: its table of unique strings locks a part of itself while it adds a text
// and leaves that part locked when an allocation fails there (the next text that falls into it
// waits for ever, and the process aborts at exit on the table's own check); the making of its
// thread pool ends the process or waits for ever after one, on the calling thread or on one of
// the pool's new threads; its image cache and its file readers and writers end the process
// when the exception leaves a function that may not throw, leave a file's entry half made, or
// register half of the file kinds' attribute types for good. So a thread inside a call of the
// image library (a texture call, an output driver's work, the cache's invalidation), or any
// thread while the pool starts, whose operator new fails is given this block back, below the
// size that the C library's allocator maps on its own, so that the blocks the call asks for
// next come from it. Blocks that the image library's C parts take with malloc from another
// allocator are beyond it.
constexpr size_t kImageLibraryReserve = size_t(64) << 10;
std::atomic<void*> g_image_library_reserve{nullptr};
thread_local unsigned t_image_library_calls = 0;
std::atomic<unsigned> g_image_library_pool_starts{0};

}  // namespace

bool HoldImageLibraryReserve() {
  if (g_image_library_reserve.load(std::memory_order_acquire)) return true;
  void* block = std::malloc(kImageLibraryReserve);
  if (!block) return false;
  void* none = nullptr;
  if (!g_image_library_reserve.compare_exchange_strong(none, block, std::memory_order_acq_rel))
    std::free(block);
  return true;
}

bool MoreImageLibraryMemory() noexcept {
  if (t_image_library_calls == 0 && t_texture_calls == 0 &&
      g_image_library_pool_starts.load(std::memory_order_acquire) == 0)
    return false;
  void* block = g_image_library_reserve.exchange(nullptr, std::memory_order_acq_rel);
  if (!block) return false;
  std::free(block);
  return true;
}

ImageLibraryCall::ImageLibraryCall() { ++t_image_library_calls; }
ImageLibraryCall::~ImageLibraryCall() {
  if (--t_image_library_calls == 0 && t_texture_calls == 0 &&
      !g_image_library_reserve.load(std::memory_order_relaxed))
    HoldImageLibraryReserve();
}

ImageLibraryPoolStart::ImageLibraryPoolStart() {
  g_image_library_pool_starts.fetch_add(1, std::memory_order_acq_rel);
}
ImageLibraryPoolStart::~ImageLibraryPoolStart() {
  if (g_image_library_pool_starts.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      !g_image_library_reserve.load(std::memory_order_relaxed))
    HoldImageLibraryReserve();
}

bool HoldMemoryReserve() {
  if (!AllocatorInUse()) return true;  // the forwards that give it back do not serve the process
  for (size_t i = 0; i < kParts; ++i) {
    if (g_reserve[i].load(std::memory_order_acquire)) continue;
    // Address space alone: the pages are never touched, so they cost no memory.
    void* room =
        mmap(nullptr, kReserveParts[i], PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    void* none = nullptr;
    if (!g_reserve[i].compare_exchange_strong(none, room, std::memory_order_acq_rel))
      munmap(room, kReserveParts[i]);
  }
  g_reserve_spent.store(false, std::memory_order_release);
  g_spent_reported.store(false, std::memory_order_release);
  return true;
}

bool MoreMemoryFor(unsigned attempt) noexcept {
  if (MoreImageLibraryMemory()) return true;
  for (size_t i = 0; i < kParts; ++i) {
    void* room = g_reserve[i].exchange(nullptr, std::memory_order_acq_rel);
    if (!room) continue;
    munmap(room, kReserveParts[i]);
    g_reserve_spent.store(true, std::memory_order_release);
    return true;
  }
  if (t_texture_calls == 0 || attempt >= kWaitSteps) return false;
  const timespec step{0, 1000000};
  nanosleep(&step, nullptr);
  return true;
}

TextureSystemCall::TextureSystemCall() { ++t_texture_calls; }
TextureSystemCall::~TextureSystemCall() {
  if (--t_texture_calls == 0 && t_image_library_calls == 0 &&
      !g_image_library_reserve.load(std::memory_order_relaxed))
    HoldImageLibraryReserve();
}

bool MemoryReserveSpent() { return g_reserve_spent.load(std::memory_order_relaxed); }

bool StopIfMemoryRanOut() {
  if (!MemoryReserveSpent()) return false;
  if (!g_spent_reported.exchange(true, std::memory_order_acq_rel))
    KiMsgError("out of memory (virtual memory : %llu Mb): the render stops",
               (unsigned long long)(GetVirtualMemory() >> 20));
  FailRender();
  return true;
}

}  // namespace kivrel
