// The log of the session: flag words, the repeat limiter and the backlog of messages
// logged before the log exists. The exported message calls are declared in ki/msg.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ki/msg.h"

namespace kivrel {

struct LogState;

// Made by session begin, which stores it in TheRuntime().log, and destroyed by session end
// after its last message. Destroying the current log state also clears that pointer first,
// so later messages go to the backlog again.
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
// Whether a message of this mask would be written anywhere: the console's flags hold it, or a
// log file is open and its flags hold it. False without a log state.
bool LogPasses(uint32_t mask);

// The repeat counts of the current log state, by key in byte order: every occurrence that
// passed the flags, the suppressed ones included. Empty without a log state.
enum class CountedMessages { kErrors, kWarnings };
std::vector<std::pair<std::string, uint64_t>> LogMessageCounts(CountedMessages which);

// An outside library's error text, which may run over several lines that repeat one another,
// as one line of the log: its lines joined by "; ", blanks trimmed, and a line dropped when
// another holds it whole.
std::string OneLogLine(std::string_view text);

}  // namespace kivrel
