// Per-thread statistics blocks: every counter of the statistics report is added to the
// calling thread's own block without locks, and the report merges the blocks.
#pragma once

#include <cstdint>

#include "core/runtime.h"

namespace kivrel {

struct ThreadStats;

// The calling thread's block: its worker slot's, or the shared block.
ThreadStats* GetThreadStats();
// Resets all blocks, as session begin does.
void ResetAllThreadStats();

}  // namespace kivrel

namespace kivrel {

// Raises the shared block's peak memory, as the memory column of the log does.
void NoteSharedPeakMemory(uint64_t bytes);

}  // namespace kivrel
