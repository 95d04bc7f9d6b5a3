// The library's allocator: the exported KiMalloc family (ki/memory.h), aligned blocks and the
// release of free allocator memory to the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ki/memory.h"

namespace kivrel {

// True when the library's own allocator serves the process (decided once at load).
bool AllocatorInUse();

// When the library's allocator holds more than 100 MiB of free pages, hands them back.
// Run after the library frees memory; it takes the allocator's lock, so never per sample.
void ReleaseAllocatorMemory();

// Blocks aligned to a power of two; null on failure, which the caller reports.
void* AllocAligned(size_t bytes, size_t alignment);
void FreeAligned(void* block);

}  // namespace kivrel
