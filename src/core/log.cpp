// The log state of a session, dispatch to the message callback, and the default callback,
// which writes one line per message to the console and the log file.
#include <stdio_ext.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "core/log_internal.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "core/write_all.h"

namespace kivrel {

LogState* LogStateCreate() {
  LogState* log = new LogState;
  log->start_time_us = WallClockMicros();
  return log;
}

void LogStateDestroy(LogState* log) {
  if (!log) return;
  LogState* expected = log;
  TheRuntime().log.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  log->callback.store(nullptr, std::memory_order_release);
  if (FILE* file = log->log_file.exchange(nullptr, std::memory_order_acq_rel)) fclose(file);
  delete log;
}

uint32_t LogConsoleFlags() {
  LogState* log = CurrentLog();
  return log ? log->console_flags.load(std::memory_order_relaxed) : 0;
}

uint32_t LogFileFlags() {
  LogState* log = CurrentLog();
  return log ? log->file_flags.load(std::memory_order_relaxed) : 0;
}

bool LogPasses(uint32_t mask) {
  LogState* log = CurrentLog();
  return log && log->passes(mask);
}

void LogDeliver(LogState* log, uint32_t mask, int severity, const char* text, MsgKind kind) {
  if (KtMsgCallback callback = log->callback.load(std::memory_order_acquire))
    callback(mask, severity, text, std::max(0, log->indent.load(std::memory_order_relaxed)));
  if (kind == MsgKind::kFatal) abort();
}

bool LogDispatch(LogState* log, uint32_t mask, const char* format, va_list args, int severity, MsgKind kind) {
  LogBacklogFlush(log);
  if (!log->passes(mask)) return false;
  MessageText text;
  LogDeliver(log, mask, severity, text.format(format, args), kind);
  return true;
}

void LogDefaultCallback(uint32_t mask, int severity, const char* text, int indent) {
  LogState* log = CurrentLog();
  if (!log) return;
  const uint32_t console = log->console_flags.load(std::memory_order_relaxed);
  if ((console & mask) == mask && !log->console_gone.load(std::memory_order_relaxed) &&
      !LogWriteLine(console, mask, stdout, severity, text, indent, isatty(fileno(stdout)) == 1))
    log->console_gone.store(true, std::memory_order_relaxed);
  const uint32_t file_flags = log->file_flags.load(std::memory_order_relaxed);
  FILE* file = log->log_file.load(std::memory_order_acquire);
  if (file && (file_flags & mask) == mask && !log->file_gone.load(std::memory_order_relaxed) &&
      !LogWriteLine(file_flags, mask, file, severity, text, indent, false))
    log->file_gone.store(true, std::memory_order_relaxed);
}

namespace {

constexpr const char* kSeverityColumn[] = {"        |", "WARNING |", "ERROR   |", "FATAL   |"};
constexpr const char* kColourReset = "\033[0m";

// The colour of a line, or null. Of the info lines only progress is coloured.
const char* LineColour(int severity, uint32_t mask) {
  switch (severity) {
    case KI_SEVERITY_INFO:
      return (mask & KI_LOG_PROGRESS) ? "\033[32m" : nullptr;
    case KI_SEVERITY_WARNING:
      return "\033[33m";
    case KI_SEVERITY_ERROR:
      return "\033[31m";
    default:
      return "\033[41;37m";
  }
}

// "hh:mm:ss " since the log state was made; the hours do not wrap.
int FormatElapsed(char* out, size_t size) {
  LogState* log = CurrentLog();
  const uint64_t now = WallClockMicros();
  const uint64_t e = log && now > log->start_time_us ? now - log->start_time_us : 0;
  const unsigned long long hours = e / 3600000000u;
  const unsigned long long minutes = e / 60000000u - 60 * hours;
  const unsigned long long seconds = e / 1000000u - 60 * (e / 60000000u);
  return snprintf(out, size, "%02llu:%02llu:%02llu ", hours, minutes, seconds);
}

constexpr char kBlanks[] = "                                                                ";

// Text that the host left in the stream's buffer goes out before the line; what cannot go out
// is dropped, so that it never reaches the stream after a later line.
void FlushPending(FILE* stream) {
  while (__fpending(stream) > 0 && fflush(stream) != 0) {
    const bool interrupted = errno == EINTR;
    clearerr(stream);
    if (!interrupted) {
      __fpurge(stream);
      return;
    }
  }
}

// For a stream without a descriptor: one that a host made over memory or its own functions.
bool WriteThroughStream(FILE* stream, const iovec* parts, int count) {
  for (int i = 0; i < count; ++i)
    if (fwrite(parts[i].iov_base, 1, parts[i].iov_len, stream) != parts[i].iov_len) return false;
  return fflush(stream) == 0;
}

// The line goes to the stream's descriptor in one call where it can, behind the stream's lock,
// so that lines of concurrent messages never interleave; false when the stream is gone.
bool WriteLineParts(FILE* stream, iovec* parts, int count) {
  flockfile(stream);
  FlushPending(stream);
  const int fd = fileno(stream);
  const bool written = fd >= 0 ? WriteAllParts(fd, parts, count) : WriteThroughStream(stream, parts, count);
  const int error = errno;
  if (!written && fd < 0) {
    __fpurge(stream);
    clearerr(stream);
  }
  funlockfile(stream);
  // A failure of another kind (a full disk under the log file) may pass; the line is lost.
  return written || (error != EPIPE && error != EBADF);
}

int FormatMemory(char* out, size_t size) {
  const uint64_t used = GetUsedMemory();
  NoteSharedPeakMemory(used);
  return snprintf(out, size, "%5lluMB ", static_cast<unsigned long long>(used >> 20));
}

}  // namespace

bool LogWriteLine(uint32_t flags, uint32_t mask, FILE* stream, int severity, const char* text, int indent,
                  bool colour_allowed) {
  char head[96] = "";
  size_t used = 0;
  const char* colour = (flags & KI_LOG_COLOR) && colour_allowed ? LineColour(severity, mask) : nullptr;
  if (colour) used += size_t(snprintf(head, sizeof head, "%s", colour));
  if (flags & KI_LOG_TIMESTAMP) used += size_t(FormatElapsed(head + used, sizeof head - used));
  if (flags & KI_LOG_MEMORY) used += size_t(FormatMemory(head + used, sizeof head - used));
  const char* column = kSeverityColumn[std::clamp(severity, 0, 3)];
  std::string escaped;
  if (std::strpbrk(text, "\r\n")) {
    try {
      escaped = OneLineText(text);
      text = escaped.c_str();
    } catch (const std::bad_alloc&) {
      // Without memory the line goes out as it is.
    }
  }
  const size_t blanks = size_t(std::max(0, indent)) + 1;
  std::string wide_blanks;
  if (blanks > sizeof kBlanks - 1) {
    try {
      wide_blanks.assign(blanks, ' ');
    } catch (const std::bad_alloc&) {
      // Without memory the line goes out less indented.
    }
  }
  iovec parts[] = {
      {head, used},
      {const_cast<char*>(column), std::strlen(column)},
      {wide_blanks.empty() ? const_cast<char*>(kBlanks) : wide_blanks.data(),
       wide_blanks.empty() ? std::min(blanks, sizeof kBlanks - 1) : blanks},
      {const_cast<char*>(text), std::strlen(text)},
      {const_cast<char*>(colour ? kColourReset : ""), colour ? std::strlen(kColourReset) : 0},
      {const_cast<char*>("\n"), 1},
  };
  return WriteLineParts(stream, parts, int(std::size(parts)));
}

}  // namespace kivrel

using kivrel::CurrentLog;
using kivrel::LogState;

void KiMsgSetLogFileName(const char* path) {
  LogState* log = CurrentLog();
  if (!log || !path || !*path || log->log_file.load(std::memory_order_acquire)) return;
  // Opening a FIFO waits for its reader, and a signal may end the wait.
  FILE* file = nullptr;
  do {
    file = fopen(path, "w");
  } while (!file && errno == EINTR);
  if (!file) return;
  FILE* none = nullptr;
  if (!log->log_file.compare_exchange_strong(none, file, std::memory_order_acq_rel)) fclose(file);
}

void KiMsgSetLogFileFlags(int flags) {
  if (LogState* log = CurrentLog()) log->file_flags.store(uint32_t(flags), std::memory_order_relaxed);
}

void KiMsgSetConsoleFlags(int flags) {
  if (LogState* log = CurrentLog()) log->console_flags.store(uint32_t(flags), std::memory_order_relaxed);
}

// A negative limit widens to a huge count, so that nothing is ever suppressed.
void KiMsgSetMaxWarnings(int max) {
  if (LogState* log = CurrentLog()) log->max_repeats.store(uint64_t(int64_t(max)), std::memory_order_relaxed);
}

void KiMsgSetCallback(KtMsgCallback callback) {
  if (LogState* log = CurrentLog()) log->callback.store(callback, std::memory_order_release);
}

void KiMsgResetCallback(void) {
  if (LogState* log = CurrentLog())
    log->callback.store(kivrel::LogDefaultCallback, std::memory_order_release);
}

void KiMsgTab(int tabinc) {
  if (LogState* log = CurrentLog()) log->indent.fetch_add(tabinc, std::memory_order_relaxed);
}
