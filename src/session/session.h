// The one session of the process: what KiBegin opens and KiEnd closes. The core keeps its
// share (log, statistics, render state) in the runtime record; the session adds what only
// the top floor knows, and is the one place that knows every subsystem.
#pragma once

#include <string>

#include "ki/session.h"

namespace kivrel {

struct Session {
  // Directory of the library file, with its trailing '/', found at each begin.
  std::string library_dir;
};

Session& TheSession();

// The steps of KiBegin and KiEnd; each returns at once when the session already is in the
// state it would leave.
void SessionBegin();
void SessionEnd();
// True, with the error logged, when this process is a child forked after the session began:
// the call would wait for threads that only the parent has.
bool RefusedInForkedChild(const char* call);

}  // namespace kivrel
