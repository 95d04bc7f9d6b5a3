// The core's load-time state: what exists before any session and lasts until the process ends.
#pragma once

namespace kivrel {

// Interns the well-known strings, clears the lock of the shared memory categories, caches the
// machine figures and opens the process status file, checks which allocator serves the
// process, creates the statistics blocks and the mutex pool. Runs once, however often it is
// called; the library's static initialisers call it before anything else can reach the core.
void InitCoreRuntime();

}  // namespace kivrel
