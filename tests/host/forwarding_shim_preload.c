/* The shim of leak checkers, profilers and fault injectors: malloc, free, calloc and realloc,
 * each forwarding to the next definition in the process, whichever library that is. With
 * KI_SHIM_WHOLE_FAMILY defined it forwards every call of the family. Preloaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

#define KI_EXPORT __attribute__((visibility("default")))

/* Each call finds its next on first use, as these shims do. */
#define FORWARD(type, name, params, args)                      \
  KI_EXPORT type name params {                                 \
    static type(*next) params;                                 \
    if (!next) next = (type(*) params)dlsym(RTLD_NEXT, #name); \
    return next args;                                          \
  }

FORWARD(void*, malloc, (size_t size), (size))
FORWARD(void, free, (void* block), (block))
FORWARD(void*, calloc, (size_t n, size_t size), (n, size))
FORWARD(void*, realloc, (void* block, size_t size), (block, size))

#ifdef KI_SHIM_WHOLE_FAMILY
FORWARD(void*, memalign, (size_t alignment, size_t size), (alignment, size))
FORWARD(void*, aligned_alloc, (size_t alignment, size_t size), (alignment, size))
FORWARD(int, posix_memalign, (void** block, size_t alignment, size_t size), (block, alignment, size))
FORWARD(void*, valloc, (size_t size), (size))
FORWARD(void*, pvalloc, (size_t size), (size))
FORWARD(size_t, malloc_usable_size, (void* block), (block))
#endif
