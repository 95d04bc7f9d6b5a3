// The process allocator that the library carries: the C allocation entry points forward to
// tcmalloc, and every form of operator new and delete goes through the plain, interposable
// malloc and free. A host that loads the library after another C++ module has already freed
// and allocated through libstdc++ keeps working, because whichever malloc the process
// resolves first serves both the C and the C++ entry points.
//
// When another allocator serves the process's malloc, every entry point here forwards to that
// allocator's family instead, so that no block ever reaches the free of an allocator that did
// not make it. An allocator may define only malloc, free, calloc and realloc over the C
// library's; the rest of its family is then the C library's, as it would be if this library
// were not in the process. A shim that only passes its calls on to the next definition (a
// leak checker's, a profiler's, a fault injector's) has this library for its next: its call
// comes back here on the same thread, and from then on this library serves the process
// behind it.
//
// This file stays out of link-time optimisation and out of the sanitizer builds.
#include <dlfcn.h>
#include <gperftools/tcmalloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// Where tcmalloc writes its own lines. Weak, so that a tcmalloc without it leaves its lines be.
namespace tcmalloc {
extern __attribute__((weak)) void (*log_message_writer)(const char* message, int length);
}  // namespace tcmalloc

namespace kivrel {
bool MoreMemoryFor(unsigned attempt) noexcept;  // core/memory.h
bool MoreImageLibraryMemory() noexcept;         // core/memory.h
void CountAllocationFailure() noexcept;         // core/memory.h
}  // namespace kivrel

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

// tcmalloc writes a line each time it cannot grow its heap, and under a small address space
// every try of every allocation fails so, the retries above and the image library's set-up
// included: thousands of lines before the render can say anything. The first such line
// stands, once for the process; its repeats go. Every other line of tcmalloc's is written as it was. Called
// from inside tcmalloc, so it allocates nothing.
constinit std::atomic<bool> g_failure_told{false};

void WriteAllocatorLine(const char* message, int length) {
  static constexpr char kFailed[] = "tcmalloc: allocation failed";
  if (length > 0 && memmem(message, size_t(length), kFailed, sizeof kFailed - 1) &&
      g_failure_told.exchange(true, std::memory_order_relaxed))
    return;
  const int saved = errno;
  while (length > 0) {
    const ssize_t written = write(STDERR_FILENO, message, size_t(length));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    message += written;
    length -= int(written);
  }
  errno = saved;
}

// The family of the allocator that serves the process when it is not this one.
struct Family {
  void* (*malloc)(size_t);
  void (*free)(void*);
  void* (*calloc)(size_t, size_t);
  void* (*realloc)(void*, size_t);
  void* (*memalign)(size_t, size_t);
  void* (*aligned_alloc)(size_t, size_t);
  int (*posix_memalign)(void**, size_t, size_t);
  void* (*valloc)(size_t);
  void* (*pvalloc)(size_t);
  size_t (*malloc_usable_size)(void*);
};

enum class Route { kUnknown, kFinding, kOwn, kOther };

constinit std::atomic<Route> g_route{Route::kUnknown};
constinit std::atomic<pthread_t> g_finder{};
constinit Family g_other{};
// Set while the finder tries the other allocator's malloc, and when that call came back here.
constinit std::atomic<bool> g_trying{false};
constinit std::atomic<bool> g_came_back{false};

// One bit for each call of the family.
enum Call : unsigned {
  kMalloc = 1u << 0,
  kFree = 1u << 1,
  kCalloc = 1u << 2,
  kRealloc = 1u << 3,
  kMemalign = 1u << 4,
  kAlignedAlloc = 1u << 5,
  kPosixMemalign = 1u << 6,
  kValloc = 1u << 7,
  kPvalloc = 1u << 8,
  kUsableSize = 1u << 9,
};

// The calls that this thread is handing to the other allocator. Initial-exec, so that reading
// it never allocates, also before main and in a library that the host opened late.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned t_forwarding = 0;

bool InModule(const void* symbol, const void* base) {
  Dl_info where{};
  return symbol && dladdr(symbol, &where) && where.dli_fbase == base;
}

// The first definition of `name`, in this order, that is not this module's own: the one the
// process resolves, the one of the module that supplies its malloc (or of a library that module
// rests on), the C library's.
template <class F>
bool Find(F* out, const char* name, void* const (&scopes)[3], const void* own) {
  for (void* scope : scopes) {
    void* f = scope ? dlsym(scope, name) : nullptr;
    if (f && !InModule(f, own)) {
      *out = reinterpret_cast<F>(f);
      return true;
    }
  }
  return false;
}

// Whether the other allocator passes its calls on to this library: a block of its malloc,
// given back to its free. A call that comes back meanwhile is served here, by the finder.
bool ComesBack(const Family& other) {
  g_trying.store(true, std::memory_order_relaxed);
  other.free(other.malloc(1));
  g_trying.store(false, std::memory_order_relaxed);
  return g_came_back.load(std::memory_order_relaxed);
}

// Whether another allocator serves the process; g_other holds its family then. Found once,
// on the first call of the family: before any thread but the loading one can reach this
// library. A call that the lookup itself makes (the loader may allocate) is served here.
Route FindRoute() {
  Route seen = Route::kUnknown;
  if (!g_route.compare_exchange_strong(seen, Route::kFinding, std::memory_order_acq_rel)) {
    if (seen != Route::kFinding) return seen;
    if (pthread_equal(g_finder.load(std::memory_order_acquire), pthread_self())) {
      if (g_trying.load(std::memory_order_relaxed)) g_came_back.store(true, std::memory_order_relaxed);
      return Route::kOwn;
    }
    while ((seen = g_route.load(std::memory_order_acquire)) == Route::kFinding) sched_yield();
    return seen;
  }
  g_finder.store(pthread_self(), std::memory_order_release);
  Dl_info self{}, where{};
  void* process_malloc = dlsym(RTLD_DEFAULT, "malloc");
  const bool own = !process_malloc || !dladdr(reinterpret_cast<void*>(&FindRoute), &self) ||
                   InModule(process_malloc, self.dli_fbase) || !dladdr(process_malloc, &where);
  Route route = Route::kOwn;
  if (!own) {
    void* const scopes[3] = {RTLD_DEFAULT,
                             where.dli_fname ? dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD) : nullptr,
                             dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD)};
    Family& f = g_other;
    const bool whole = Find(&f.malloc, "malloc", scopes, self.dli_fbase) &&
                       Find(&f.free, "free", scopes, self.dli_fbase) &&
                       Find(&f.calloc, "calloc", scopes, self.dli_fbase) &&
                       Find(&f.realloc, "realloc", scopes, self.dli_fbase) &&
                       Find(&f.memalign, "memalign", scopes, self.dli_fbase) &&
                       Find(&f.aligned_alloc, "aligned_alloc", scopes, self.dli_fbase) &&
                       Find(&f.posix_memalign, "posix_memalign", scopes, self.dli_fbase) &&
                       Find(&f.valloc, "valloc", scopes, self.dli_fbase) &&
                       Find(&f.pvalloc, "pvalloc", scopes, self.dli_fbase) &&
                       Find(&f.malloc_usable_size, "malloc_usable_size", scopes, self.dli_fbase);
    // The handles stay open: the family must outlive every block it made.
    if (whole && !ComesBack(f)) route = Route::kOther;
  }
  // Only for the tcmalloc that this library links, which serves the process from here on: the
  // name may be another tcmalloc's, one that serves the process and outlives this library.
  if (route == Route::kOwn && &tcmalloc::log_message_writer)
    tcmalloc::log_message_writer = WriteAllocatorLine;
  g_route.store(route, std::memory_order_release);
  return route;
}

// The other allocator's family for this call, or null when this one serves it. A call that
// this thread is already handing to the other allocator and that reaches here again was
// passed on by that allocator: this library is its next, and serves the process from now on.
[[gnu::always_inline]] inline const Family* Other(Call call) {
  const Route route = g_route.load(std::memory_order_acquire);
  if (route == Route::kOwn) [[likely]]
    return nullptr;
  if (route != Route::kOther && FindRoute() != Route::kOther) return nullptr;
  if (t_forwarding & call) {
    g_route.store(Route::kOwn, std::memory_order_release);
    return nullptr;
  }
  return &g_other;
}

// The other allocator's call, marked on this thread while it runs.
template <class Result, class... Args>
Result Forward(Call call, Result (*next)(Args...), std::type_identity_t<Args>... args) {
  struct Mark {
    Call call;
    explicit Mark(Call c) : call(c) { t_forwarding |= c; }
    ~Mark() { t_forwarding &= ~call; }
  } mark(call);
  return next(args...);
}

}  // namespace

#define KI_ALLOCATOR_API extern "C" __attribute__((visibility("default")))

KI_ALLOCATOR_API void* malloc(size_t size) noexcept {
  if (const Family* other = Other(kMalloc)) return Forward(kMalloc, other->malloc, size);
  return OrMoreMemory(size, [&] { return tc_malloc(size); });
}
KI_ALLOCATOR_API void free(void* block) noexcept {
  if (const Family* other = Other(kFree)) return Forward(kFree, other->free, block);
  tc_free(block);
}
KI_ALLOCATOR_API void* calloc(size_t n, size_t size) noexcept {
  if (const Family* other = Other(kCalloc)) return Forward(kCalloc, other->calloc, n, size);
  return OrMoreMemory(n * size, [&] { return tc_calloc(n, size); });
}
KI_ALLOCATOR_API void* realloc(void* block, size_t size) noexcept {
  if (const Family* other = Other(kRealloc)) return Forward(kRealloc, other->realloc, block, size);
  return OrMoreMemory(size, [&] { return tc_realloc(block, size); });
}
KI_ALLOCATOR_API void* memalign(size_t alignment, size_t size) noexcept {
  if (const Family* other = Other(kMemalign)) return Forward(kMemalign, other->memalign, alignment, size);
  return OrMoreMemory(size, [&] { return tc_memalign(alignment, size); });
}
KI_ALLOCATOR_API void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (const Family* other = Other(kAlignedAlloc))
    return Forward(kAlignedAlloc, other->aligned_alloc, alignment, size);
  return OrMoreMemory(size, [&] { return tc_memalign(alignment, size); });
}
KI_ALLOCATOR_API int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  if (const Family* other = Other(kPosixMemalign))
    return Forward(kPosixMemalign, other->posix_memalign, block, alignment, size);
  int error = tc_posix_memalign(block, alignment, size);
  for (unsigned attempt = 0; error == ENOMEM && size != 0 && kivrel::MoreMemoryFor(attempt); ++attempt)
    error = tc_posix_memalign(block, alignment, size);
  return error;
}
KI_ALLOCATOR_API void* valloc(size_t size) noexcept {
  if (const Family* other = Other(kValloc)) return Forward(kValloc, other->valloc, size);
  return OrMoreMemory(size, [&] { return tc_valloc(size); });
}
KI_ALLOCATOR_API void* pvalloc(size_t size) noexcept {
  if (const Family* other = Other(kPvalloc)) return Forward(kPvalloc, other->pvalloc, size);
  return OrMoreMemory(size, [&] { return tc_pvalloc(size); });
}
KI_ALLOCATOR_API size_t malloc_usable_size(void* block) noexcept {
  if (const Family* other = Other(kUsableSize)) return Forward(kUsableSize, other->malloc_usable_size, block);
  return tc_malloc_size(block);
}
KI_ALLOCATOR_API size_t malloc_size(void* block) noexcept {
  if (const Family* other = Other(kUsableSize)) return Forward(kUsableSize, other->malloc_usable_size, block);
  return tc_malloc_size(block);
}

namespace {

// The malloc that fails may be another allocator's, which asked for no more memory: a call of
// the image library that cannot survive the exception is given its reserve.
void* NewOrThrow(size_t size) {
  for (;;) {
    if (void* block = malloc(size ? size : 1)) return block;
    if (kivrel::MoreImageLibraryMemory()) continue;
    std::new_handler handler = std::get_new_handler();
    if (!handler) {
      kivrel::CountAllocationFailure();
      throw std::bad_alloc();
    }
    handler();
  }
}

void* AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
  for (;;) {
    void* block = nullptr;
    if (posix_memalign(&block, size_t(alignment), size ? size : 1) == 0) return block;
    if (kivrel::MoreImageLibraryMemory()) continue;
    std::new_handler handler = std::get_new_handler();
    if (!handler) {
      kivrel::CountAllocationFailure();
      throw std::bad_alloc();
    }
    handler();
  }
}

// The forms that give null instead take the same path, the new-handler and the reserve
// included, as the standard asks, so that their failure counts among the thread's too.
template <class New>
void* OrNull(New&& allocate) noexcept {
  try {
    return allocate();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

#define KI_NEW_API __attribute__((visibility("default")))

KI_NEW_API void* operator new(size_t size) { return NewOrThrow(size); }
KI_NEW_API void* operator new[](size_t size) { return NewOrThrow(size); }
KI_NEW_API void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return OrNull([&] { return NewOrThrow(size); });
}
KI_NEW_API void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return OrNull([&] { return NewOrThrow(size); });
}
KI_NEW_API void* operator new(size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
KI_NEW_API void* operator new[](size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
KI_NEW_API void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return OrNull([&] { return AlignedNewOrThrow(size, a); });
}
KI_NEW_API void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return OrNull([&] { return AlignedNewOrThrow(size, a); });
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
