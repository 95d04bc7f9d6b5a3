// Thread creation for the whole library, and the processor set that worker pinning captures.
// Affinity is only ever given to threads being created, through their attributes, so no
// thread that exists already (a host's thread above all) has its processor set changed.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdint>

namespace kivrel {

// The captured set is the calling thread's processor set at the first pinned resize. Taken
// once per process; later captures return the set already held. Returns its processor count.
int CaptureProcessorMask();
// Copies the captured set into *mask; false while none was captured.
bool CapturedProcessorMask(cpu_set_t* mask);
// Processors in the captured set; 0 while none was captured.
int CapturedProcessorCount();

// The i-th processor of the captured set, in increasing processor order, alone in a set; the
// whole captured set when it has fewer than i + 1 processors. Captures first when needed.
cpu_set_t PinnedProcessorSet(uint32_t i);

// Starts a joinable thread with the given processor set, or with the captured set when
// affinity is null and one was captured, or with default attributes. Returns false (and
// leaves *thread 0, with errno saying why) when the thread cannot be made.
bool StartThread(pthread_t* thread, void* (*fn)(void*), void* arg, const cpu_set_t* affinity = nullptr);

}  // namespace kivrel
