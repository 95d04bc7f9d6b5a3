// The inside of the log: the log state, dispatch, the line writer and the backlog. Only the
// log's own files and its tests include this; everything else logs through ki/msg.h and
// core/log.h.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/runtime.h"

namespace kivrel {

enum class MsgKind : uint32_t { kOrdinary = 1, kFatal = 2 };

// The repeat-limiter key of a message, kept as pieces of the format and its tag so that it
// is compared without being assembled: the format itself, or, for a format that begins with
// "[%s]", the tag in brackets followed by the rest of the format.
struct MessageKey {
  std::string_view parts[4];
  int count = 0;

  // Reads the tag from args when the format begins with "[%s]"; args is left unread otherwise.
  static MessageKey Of(const char* format, va_list args);
  // Below, equal to or above 0 as the key sorts before, equal to or after text, byte by byte.
  int compare(std::string_view text) const;
  std::string str() const;
};

struct CountMap;

// How often one key was seen while it could be shown. The map it lives in tells the cached
// entry of the error map from that of the warning map.
struct MessageCount {
  explicit MessageCount(const CountMap* owner) : map(owner) {}
  const CountMap* const map;
  std::atomic<uint64_t> seen{0};
};

struct KeyLess {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const { return a < b; }
  bool operator()(const std::string& a, const MessageKey& b) const { return b.compare(a) > 0; }
  bool operator()(const MessageKey& a, const std::string& b) const { return a.compare(b) < 0; }
};

// Entries are never removed while the log state lives, so pointers to them stay valid.
struct CountMap : std::map<std::string, MessageCount, KeyLess> {};
using CountEntry = CountMap::value_type;

void LogDefaultCallback(uint32_t mask, int severity, const char* text, int indent);

// The log of one session. The setters write the atomics without a lock from any thread.
struct LogState {
  std::atomic<FILE*> log_file{nullptr};
  std::atomic<KtMsgCallback> callback{LogDefaultCallback};
  std::atomic<uint32_t> console_flags{0};
  std::atomic<uint32_t> file_flags{KI_LOG_ALL};
  std::atomic<int32_t> indent{0};
  // A stream whose reader has gone (a closed pipe) is not written again this session: every
  // later line would fail the same way, and the render goes on without it.
  std::atomic<bool> console_gone{false};
  std::atomic<bool> file_gone{false};

  std::mutex count_lock;  // guards the shape of both maps; the counts themselves are atomic
  CountMap warning_counts;
  CountMap error_counts;
  std::atomic<CountEntry*> last_counted{nullptr};  // null until the first count
  std::atomic<uint64_t> max_repeats{5};

  uint64_t start_time_us = 0;  // origin of the elapsed-time column

  // A line is written where a flag word holds every bit of the mask; the file's word counts
  // only while a log file is open.
  bool passes(uint32_t mask) const {
    return (console_flags.load(std::memory_order_relaxed) & mask) == mask ||
           ((file_flags.load(std::memory_order_relaxed) & mask) == mask &&
            log_file.load(std::memory_order_relaxed) != nullptr);
  }
};

inline LogState* CurrentLog() { return TheRuntime().log.load(std::memory_order_acquire); }

// Delivers the backlog, then formats the message and hands it to the callback when it passes
// the flags; a fatal message that passes aborts the process. Returns whether it passed.
bool LogDispatch(LogState* log, uint32_t mask, const char* format, va_list args, int severity, MsgKind kind);

// Hands a formatted message to the callback (with the indent raised to 0); a fatal one then
// aborts the process, with or without a callback.
void LogDeliver(LogState* log, uint32_t mask, int severity, const char* text, MsgKind kind);

// Writes one line: colour, elapsed time and memory as the flags ask, the severity column,
// indent + 1 blanks and the text, after whatever the stream's buffer held, going on through
// interrupted and short writes. A line break inside the text (a scene token, a file name) is
// written as "\n" or "\r", and those at its end are left off, so that every line of the log
// carries its columns. False when the stream is gone: its reader closed the pipe, or the
// descriptor was closed.
// The text as LogWriteLine writes it, for a text that holds a line break.
std::string OneLineText(std::string_view text);
bool LogWriteLine(uint32_t flags, uint32_t mask, FILE* stream, int severity, const char* text, int indent,
                  bool colour_allowed);

// Formats a message into the process-wide backlog, which outlives sessions.
void LogBacklogAppend(uint32_t mask, const char* format, va_list args, int severity, MsgKind kind);
// Delivers the waiting records that pass the current flags, in order, and empties the backlog.
// A message logged during the flush (by a callback, or by another thread) does not wait for it.
void LogBacklogFlush(LogState* log);

// The text of one message. 128 KiB does not fit on the small stacks that hosts give their
// threads, nor on a signal stack, so each thread formats into buffers of its own, made at its
// first message; a callback that logs while its own message is delivered takes the next
// buffer, and the rare level beyond those (or a thread that cannot get one) a short text.
class MessageText {
 public:
  static constexpr size_t kCapacity = 128 * 1024;

  MessageText();
  ~MessageText();
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;

  // Formats into the buffer; a longer text is cut at the buffer's end.
  const char* format(const char* fmt, va_list args);
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t capacity_;
  size_t size_ = 0;
  char fallback_[512];
};

}  // namespace kivrel
