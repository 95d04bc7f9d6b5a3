// The process allocator that the library carries: the C allocation entry points forward to
// tcmalloc, and every form of operator new and delete goes through the plain, interposable
// malloc and free. A host that loads the library after another C++ module has already freed
// and allocated through libstdc++ keeps working, because whichever malloc the process
// resolves first serves both the C and the C++ entry points.
//
// This file stays out of link-time optimisation and out of the sanitizer builds.
#include <gperftools/tcmalloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kivrel {
bool MoreMemoryFor(unsigned attempt) noexcept;  // core/memory.h
}

namespace {

// An allocation that fails is tried again as long as the process can find more memory for it
// (its reserve of address space, or a wait for the memory of others), so that no library in
// the process sees it fail while that lasts; the render then stops on its own. A size of 0 is
// no failure (realloc frees the block for it).
template <class Allocate>
void* OrMoreMemory(size_t size, Allocate&& allocate) {
  void* block = allocate();
  for (unsigned attempt = 0; !block && size != 0 && kivrel::MoreMemoryFor(attempt); ++attempt)
    block = allocate();
  return block;
}

}  // namespace

#define KI_ALLOCATOR_API extern "C" __attribute__((visibility("default")))

KI_ALLOCATOR_API void* malloc(size_t size) noexcept {
  return OrMoreMemory(size, [&] { return tc_malloc(size); });
}
KI_ALLOCATOR_API void free(void* block) noexcept { tc_free(block); }
KI_ALLOCATOR_API void* calloc(size_t n, size_t size) noexcept {
  return OrMoreMemory(n * size, [&] { return tc_calloc(n, size); });
}
KI_ALLOCATOR_API void* realloc(void* block, size_t size) noexcept {
  return OrMoreMemory(size, [&] { return tc_realloc(block, size); });
}
KI_ALLOCATOR_API void* memalign(size_t alignment, size_t size) noexcept {
  return OrMoreMemory(size, [&] { return tc_memalign(alignment, size); });
}
KI_ALLOCATOR_API void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return OrMoreMemory(size, [&] { return tc_memalign(alignment, size); });
}
KI_ALLOCATOR_API int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  int error = tc_posix_memalign(block, alignment, size);
  for (unsigned attempt = 0; error == ENOMEM && size != 0 && kivrel::MoreMemoryFor(attempt); ++attempt)
    error = tc_posix_memalign(block, alignment, size);
  return error;
}
KI_ALLOCATOR_API void* valloc(size_t size) noexcept {
  return OrMoreMemory(size, [&] { return tc_valloc(size); });
}
KI_ALLOCATOR_API void* pvalloc(size_t size) noexcept {
  return OrMoreMemory(size, [&] { return tc_pvalloc(size); });
}
KI_ALLOCATOR_API size_t malloc_usable_size(void* block) noexcept { return tc_malloc_size(block); }
KI_ALLOCATOR_API size_t malloc_size(void* block) noexcept { return tc_malloc_size(block); }

namespace {

void* NewOrThrow(size_t size) {
  for (;;) {
    if (void* block = malloc(size ? size : 1)) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
  for (;;) {
    void* block = nullptr;
    if (posix_memalign(&block, size_t(alignment), size ? size : 1) == 0) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

#define KI_NEW_API __attribute__((visibility("default")))

KI_NEW_API void* operator new(size_t size) { return NewOrThrow(size); }
KI_NEW_API void* operator new[](size_t size) { return NewOrThrow(size); }
KI_NEW_API void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
KI_NEW_API void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size ? size : 1);
}
KI_NEW_API void* operator new(size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
KI_NEW_API void* operator new[](size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
KI_NEW_API void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  void* block = nullptr;
  return posix_memalign(&block, size_t(a), size ? size : 1) == 0 ? block : nullptr;
}
KI_NEW_API void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  void* block = nullptr;
  return posix_memalign(&block, size_t(a), size ? size : 1) == 0 ? block : nullptr;
}

KI_NEW_API void operator delete(void* block) noexcept { free(block); }
KI_NEW_API void operator delete[](void* block) noexcept { free(block); }
KI_NEW_API void operator delete(void* block, size_t) noexcept { free(block); }
KI_NEW_API void operator delete[](void* block, size_t) noexcept { free(block); }
KI_NEW_API void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
KI_NEW_API void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
KI_NEW_API void operator delete(void* block, std::align_val_t) noexcept { free(block); }
KI_NEW_API void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
KI_NEW_API void operator delete(void* block, size_t, std::align_val_t) noexcept { free(block); }
KI_NEW_API void operator delete[](void* block, size_t, std::align_val_t) noexcept { free(block); }
KI_NEW_API void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  free(block);
}
KI_NEW_API void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  free(block);
}
