/* The library's allocator, for hosts and plug-ins, and accounting of their own memory. */
#ifndef KI_MEMORY_H
#define KI_MEMORY_H

#include "types.h"

KI_BEGIN_DECLS

/* Allocates size bytes; size 0 gives null. A failure is logged with the caller's position
 * and gives null. */
KI_VISIBLE void* KiMalloc_func(uint64_t size, const char* file, int line, const char* function);
/* Resizes a block; size 0 frees it and gives null. On failure the old block stays valid. */
KI_VISIBLE void* KiRealloc_func(void* block, uint64_t size, const char* file, int line, const char* function);
/* Frees a block of KiMalloc_func or KiRealloc_func. */
KI_VISIBLE void KiFree_func(void* block);
/* Adds bytes (negative to subtract) to a named category of the statistics report. */
KI_VISIBLE void KiAddMemUsage(int64_t bytes, const char* category);

KI_END_DECLS

#define KiMalloc(size) KiMalloc_func((size), __FILE__, __LINE__, __func__)
#define KiRealloc(block, size) KiRealloc_func((block), (size), __FILE__, __LINE__, __func__)
#define KiFree(block) KiFree_func(block)

#endif
