// Per-thread buffers for the text of messages.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/c_locale.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/threads.h"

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

// Made for a thread when it makes its first buffer; frees them when the thread ends.
struct ThreadTextsRelease {
  ~ThreadTextsRelease() {
    for (char*& buffer : t_texts.buffers) {
      delete[] buffer;
      buffer = nullptr;
    }
    // From here on ThreadBuffer returns null, so a message logged later in the thread's teardown
    // uses the short fallback, and no buffer is made that nothing would free.
    t_texts.released = true;
  }
};
PerThread<ThreadTextsRelease> g_release;

char* ThreadBuffer(int level) {
  if (level >= kLevels || t_texts.released) return nullptr;
  char*& buffer = t_texts.buffers[level];
  // g_release is asked first, so that a buffer exists only once its cleanup does.
  if (!buffer && g_release.get()) buffer = new (std::nothrow) char[MessageText::kCapacity];
  return buffer;
}

}  // namespace

MessageText::MessageText() {
  // The depth picks the buffer: an outer message takes 0, one logged while it is alive takes 1,
  // and from the fifth level on the fallback serves. The destructor steps back, so these objects
  // must end in reverse order of creation, as scoped locals do.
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
  const CLocaleScope c_locale;
  const int n = vsnprintf(data_, capacity_, fmt, args);
  // vsnprintf returns the length it wanted, not what it wrote: 600 characters into the 512-byte
  // fallback leave 511 and the zero, so size_ is 511.
  size_ = n < 0 ? 0 : std::min(size_t(n), capacity_ - 1);
  if (n < 0) data_[0] = '\0';
  return data_;
}

std::string OneLineText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  line.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}

std::string OneLogLine(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find_first_of("\r\n"), text.size());
    std::string_view line = text.substr(0, end);
    // Skips the break too; "\r\n" then yields an empty second line, which the blank check drops.
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    lines.push_back(line);
  }
  // Of two equal lines the first stays.
  const auto covered = [&](size_t i) {
    // For "a: x", "x", "a: x" the second lies inside the first and the third repeats it, so only
    // the first remains.
    for (size_t j = 0; j < lines.size(); ++j)
      if (j != i && lines[j].find(lines[i]) != std::string_view::npos &&
          (lines[j].size() > lines[i].size() || j < i))
        return true;
    return false;
  };
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (covered(i)) continue;
    if (!joined.empty()) joined += "; ";
    joined += lines[i];
  }
  return joined;
}

}  // namespace kivrel
