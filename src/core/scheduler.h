// The session's thread pool: one dispatcher thread, up to 128 workers, a task queue and
// batch jobs whose items workers claim by an atomic counter.
#pragma once

#include <cstdint>

namespace kivrel {

class WorkScheduler;
class BatchJob;

// The one scheduler of the process.
WorkScheduler& TheScheduler();

// The worker slot of the calling thread, or -1 for a thread that is not a worker.
int CurrentWorkerIndex();

}  // namespace kivrel
