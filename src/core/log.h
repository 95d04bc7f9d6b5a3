// The log of the session: flag words, the repeat limiter and the backlog of messages
// logged before the log exists. The exported message calls are declared in ki/msg.h.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ki/msg.h"

namespace kivrel {

struct LogState;

// Made by session begin and destroyed by session end.
LogState* LogStateCreate();
void LogStateDestroy(LogState* log);

// Formats a line into the backlog as an info message; the session header goes this way.
void LogHeaderLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Messages under an explicit mask. Without a log state they are dropped.
void MsgInfoMask(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
void MsgWarningMask(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The flag words of the current log state (0 without one).
uint32_t LogConsoleFlags();
uint32_t LogFileFlags();

}  // namespace kivrel
