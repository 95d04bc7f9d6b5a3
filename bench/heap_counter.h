// The counters behind the benchmarks' no-allocation and no-lock figures: the binary's global
// operator new and pthread_mutex_lock (replaced in trace_bench.cpp) count on the thread that
// measures while its flag is up.
#pragma once

#include <cstdint>

namespace kivrel::bench {

extern thread_local bool t_counting;
extern thread_local uint64_t t_allocations;
extern thread_local uint64_t t_locks;

}  // namespace kivrel::bench
