// The backlog: messages logged while no session exists, and the session's header lines, wait
// here until the first message dispatched after the host has configured its log.
#include <new>
#include <string>
#include <vector>

#include "core/log_internal.h"
#include "core/spin_lock.h"

namespace kivrel {
namespace {

struct BacklogRecord {
  size_t offset;  // of the text in Backlog::texts
  uint32_t mask;
  int severity;
  MsgKind kind;
};

struct Backlog {
  SpinLock lock;
  std::atomic<bool> pending{false};   // records are waiting
  std::atomic<bool> flushing{false};  // one thread is delivering them
  std::string texts;                  // every waiting text, each with its terminating zero
  std::vector<BacklogRecord> records;
};

// Never destroyed: messages may be logged from other objects' destructors at exit.
Backlog& TheBacklog() {
  static Backlog* backlog = new Backlog;
  return *backlog;
}

void Append(uint32_t mask, const char* format, va_list args, int severity, MsgKind kind) {
  MessageText text;
  text.format(format, args);
  Backlog& backlog = TheBacklog();
  std::lock_guard<SpinLock> hold(backlog.lock);
  const size_t offset = backlog.texts.size();
  try {
    backlog.texts.append(text.c_str(), text.size() + 1);
    backlog.records.push_back({offset, mask, severity, kind});
  } catch (const std::bad_alloc&) {
    // Out of memory: this message is lost, the records already kept stay intact.
    backlog.texts.resize(offset);
  }
  backlog.pending.store(!backlog.records.empty(), std::memory_order_release);
}

}  // namespace

void LogBacklogAppend(uint32_t mask, const char* format, va_list args, int severity, MsgKind kind) {
  Append(mask, format, args, severity, kind);
}

void LogHeaderLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Append(KI_LOG_INFO, format, args, KI_SEVERITY_INFO, MsgKind::kOrdinary);
  va_end(args);
}

void LogBacklogFlush(LogState* log) {
  Backlog& backlog = TheBacklog();
  if (!backlog.pending.load(std::memory_order_acquire)) return;
  // A callback that logs during the flush, on this thread or another, finds the mark set and
  // is dispatched at once instead of waiting for the lock this thread holds.
  if (backlog.flushing.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<SpinLock> hold(backlog.lock);
    for (const BacklogRecord& r : backlog.records)
      if (log->passes(r.mask)) LogDeliver(log, r.mask, r.severity, backlog.texts.data() + r.offset, r.kind);
    backlog.records.clear();
    backlog.texts.clear();
    backlog.pending.store(false, std::memory_order_release);
  }
  backlog.flushing.store(false, std::memory_order_release);
}

}  // namespace kivrel
