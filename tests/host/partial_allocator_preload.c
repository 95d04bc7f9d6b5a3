/* A host's own allocator of the smallest kind that the C library allows: malloc, free, calloc
 * and realloc, forwarding to the C library's, and nothing else of the family. Preloaded. */
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* block);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* block, size_t size);

#define KI_EXPORT __attribute__((visibility("default")))

KI_EXPORT void* malloc(size_t size) { return __libc_malloc(size); }
KI_EXPORT void free(void* block) { __libc_free(block); }
KI_EXPORT void* calloc(size_t n, size_t size) { return __libc_calloc(n, size); }
KI_EXPORT void* realloc(void* block, size_t size) { return __libc_realloc(block, size); }
