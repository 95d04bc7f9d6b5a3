// The handler of the nine signals that a session catches.
#pragma once

namespace kivrel {

// Unblocks the nine signals for the calling thread, creates the handler's critical section and
// installs the handler, saving the previous actions.
void InstallCrashHandler();
// Closes the critical section and puts the saved actions back.
void RemoveCrashHandler();

}  // namespace kivrel
