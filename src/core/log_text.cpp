// Per-thread buffers for the text of messages.
#include <algorithm>
#include <cstdio>
#include <new>

#include "core/log_internal.h"

namespace kivrel {
namespace {

constexpr int kLevels = 4;

// Plain data, so that it stays usable until the thread is gone, even after the releaser
// below has run.
struct ThreadTexts {
  char* buffers[kLevels];
  int depth;
  bool released;
};
thread_local ThreadTexts t_texts;

// Registered on a thread when it makes its first buffer; frees them when the thread ends.
struct ThreadTextsRelease {
  ~ThreadTextsRelease() {
    for (char*& buffer : t_texts.buffers) {
      delete[] buffer;
      buffer = nullptr;
    }
    t_texts.released = true;
  }
};
thread_local ThreadTextsRelease t_release;

char* ThreadBuffer(int level) {
  if (level >= kLevels || t_texts.released) return nullptr;
  char*& buffer = t_texts.buffers[level];
  if (!buffer) {
    (void)&t_release;
    buffer = new (std::nothrow) char[MessageText::kCapacity];
  }
  return buffer;
}

}  // namespace

MessageText::MessageText() {
  data_ = ThreadBuffer(t_texts.depth++);
  capacity_ = kCapacity;
  if (!data_) {
    data_ = fallback_;
    capacity_ = sizeof fallback_;
  }
  data_[0] = '\0';
}

MessageText::~MessageText() { --t_texts.depth; }

const char* MessageText::format(const char* fmt, va_list args) {
  const int n = vsnprintf(data_, capacity_, fmt, args);
  size_ = n < 0 ? 0 : std::min(size_t(n), capacity_ - 1);
  if (n < 0) data_[0] = '\0';
  return data_;
}

}  // namespace kivrel
