// The message calls, and the repeat limiter that keeps one kind of warning or error from
// flooding the log: a key prints a few times, then once a notice, then never again in the
// session.
#include <cstring>
#include <new>
#include <tuple>

#include "core/log_internal.h"
#include "core/sysinfo.h"

namespace kivrel {

constexpr const char kTooManyMessages[] =
    "too many messages (>%lu) of type: \"%s\" -- not printing any more!";

MessageKey MessageKey::Of(const char* format, va_list args) {
  MessageKey key;
  if (std::strncmp(format, "[%s]", 4) == 0) {
    const char* tag = va_arg(args, const char*);
    key.parts[0] = "[";
    key.parts[1] = tag ? tag : "(null)";
    key.parts[2] = "]";
    key.parts[3] = format + 4;
    key.count = 4;
  } else {
    key.parts[0] = format;
    key.count = 1;
  }
  return key;
}

int MessageKey::compare(std::string_view text) const {
  for (int i = 0; i < count; ++i) {
    const std::string_view head = text.substr(0, parts[i].size());
    if (const int c = parts[i].compare(head); c != 0) return c;
    text.remove_prefix(head.size());
  }
  return text.empty() ? 0 : -1;
}

std::string MessageKey::str() const {
  std::string s;
  for (int i = 0; i < count; ++i) s += parts[i];
  return s;
}

namespace {

// The notice itself is never counted. Its first letter turns nearly every other format away
// before the whole text is compared.
bool IsTooManyNotice(const char* format) {
  return format[0] == kTooManyMessages[0] && std::strcmp(format, kTooManyMessages) == 0;
}

// The entry of the key in counts, made on first sight, and cached for the next message.
CountEntry* FindCount(LogState* log, CountMap& counts, const MessageKey& key) {
  std::lock_guard<std::mutex> hold(log->count_lock);
  auto it = counts.find(key);
  if (it == counts.end())
    it = counts
             .emplace(std::piecewise_construct, std::forward_as_tuple(key.str()),
                      std::forward_as_tuple(&counts))
             .first;
  log->last_counted.store(&*it, std::memory_order_release);
  return &*it;
}

// True when the message must be suppressed. Only messages that would be shown are counted;
// each occurrence takes its own count, so under any contention exactly max_repeats of a key
// print and exactly one prints the notice.
bool MsgRepeatLimiter(LogState* log, uint32_t mask, CountMap& counts, const char* format, va_list args) {
  if (!log->passes(mask) || IsTooManyNotice(format)) return false;
  va_list tag;
  va_copy(tag, args);
  const MessageKey key = MessageKey::Of(format, tag);
  va_end(tag);
  CountEntry* entry = log->last_counted.load(std::memory_order_acquire);
  if (!entry || entry->second.map != &counts || key.compare(entry->first) != 0) {
    try {
      entry = FindCount(log, counts, key);
    } catch (const std::bad_alloc&) {
      return false;  // no room to count it: show it
    }
  }
  const uint64_t seen = entry->second.seen.fetch_add(1, std::memory_order_relaxed);
  const uint64_t max = log->max_repeats.load(std::memory_order_relaxed);
  if (seen < max) return false;
  if (seen == max) KiMsgWarning(kTooManyMessages, static_cast<unsigned long>(max), entry->first.c_str());
  return true;
}

// Errors stop a running render when the options ask for it. Every error passes here, also
// one that the limiter suppressed, so the common answer (no abort asked) is read without the
// render lock: the render state lives as long as the session, as RenderAborted relies on.
void AbortRenderOnError() {
  const RenderState* render = TheRuntime().render;
  if (!render || !render->abort_on_error.load(std::memory_order_relaxed)) return;
  RequestRenderStop(StopRequest::kAbort, StopCause::kError);
}

struct MessageClass {
  uint32_t mask;
  int severity;
  MsgKind kind;
  CountMap LogState::*counts;  // the repeat limiter's map, or null
  bool backlog;                // kept for the next session when there is none
};

constexpr MessageClass kInfo{KI_LOG_INFO, KI_SEVERITY_INFO, MsgKind::kOrdinary, nullptr, true};
constexpr MessageClass kDebug{KI_LOG_DEBUG, KI_SEVERITY_INFO, MsgKind::kOrdinary, nullptr, true};
constexpr MessageClass kWarning{KI_LOG_WARNINGS, KI_SEVERITY_WARNING, MsgKind::kOrdinary,
                                &LogState::warning_counts, true};
constexpr MessageClass kError{KI_LOG_ERRORS, KI_SEVERITY_ERROR, MsgKind::kOrdinary, &LogState::error_counts,
                              true};
constexpr MessageClass kFatal{KI_LOG_ERRORS, KI_SEVERITY_FATAL, MsgKind::kFatal, nullptr, true};

// Where a message went: the log state (null when there was none), and whether it passed the
// flags. A message that the limiter suppressed passed.
struct Routed {
  LogState* log;
  bool passed;
};

// Sends a message to the backlog without a log state, else through the limiter to dispatch.
Routed Route(const MessageClass& c, const char* format, va_list args) {
  const uint32_t mask = c.mask;
  LogState* log = CurrentLog();
  if (!log) {
    if (c.backlog) LogBacklogAppend(mask, format, args, c.severity, c.kind);
    return {nullptr, false};
  }
  if (c.counts && MsgRepeatLimiter(log, mask, log->*c.counts, format, args)) return {log, true};
  return {log, LogDispatch(log, mask, format, args, c.severity, c.kind)};
}

}  // namespace

void MsgInfoMask(uint32_t mask, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Route({mask, KI_SEVERITY_INFO, MsgKind::kOrdinary, nullptr, false}, format, args);
  va_end(args);
}

void MsgWarningMask(uint32_t mask, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Route({mask, KI_SEVERITY_WARNING, MsgKind::kOrdinary, &LogState::warning_counts, false}, format, args);
  va_end(args);
}

std::vector<std::pair<std::string, uint64_t>> LogMessageCounts(CountedMessages which) {
  std::vector<std::pair<std::string, uint64_t>> result;
  LogState* log = CurrentLog();
  if (!log) return result;
  const CountMap& counts = which == CountedMessages::kErrors ? log->error_counts : log->warning_counts;
  std::lock_guard<std::mutex> hold(log->count_lock);
  result.reserve(counts.size());
  for (const auto& [key, count] : counts)
    result.emplace_back(key, count.seen.load(std::memory_order_relaxed));
  return result;
}

}  // namespace kivrel

using namespace kivrel;

void KiMsgInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Route(kInfo, format, args);
  va_end(args);
}

void KiMsgDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Route(kDebug, format, args);
  va_end(args);
}

void KiMsgWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Route(kWarning, format, args);
  va_end(args);
}

// Aborts the render even when the limiter suppressed the message; an error kept in the
// backlog aborts nothing.
void KiMsgError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const Routed routed = Route(kError, format, args);
  va_end(args);
  if (routed.log) AbortRenderOnError();
}

// A fatal message that passes the flags ends the process in dispatch; one that the flags
// filter out returns, and acts as an error would on a running render.
void KiMsgFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const Routed routed = Route(kFatal, format, args);
  va_end(args);
  if (routed.log && !routed.passed) AbortRenderOnError();
}

uint64_t KiMsgUtilGetUsedMemory(void) { return GetUsedMemory(); }

int64_t KiMsgUtilGetElapsedTime(void) {
  Runtime& rt = TheRuntime();
  if (!rt.active.load(std::memory_order_acquire)) return 0;
  const int64_t elapsed = int64_t(WallClockMicros()) - int64_t(rt.start_time);
  return int64_t(double(elapsed) * 0.001);
}
