// The counters behind the benchmarks' no-allocation and no-lock figures: the binary's global
// operator new and pthread_mutex_lock (replaced in trace_bench.cpp) count on the thread that
// measures while its flag is up.
#pragma once

#include <cstdint>

namespace kivrel::bench {

extern thread_local bool t_counting;
extern thread_local uint64_t t_allocations;
extern thread_local uint64_t t_locks;

// The heap bytes that the thread that measures holds, and their peak, kept by the binary's
// malloc family (replaced in values_bench.cpp) while its flag is up. Blocks made before and
// freed meanwhile count against the figure, so it is what the measured work adds to the heap.
extern thread_local bool t_counting_bytes;
extern thread_local int64_t t_live_bytes;
extern thread_local int64_t t_peak_bytes;

}  // namespace kivrel::bench
