#include "ksf/ksf_output.h"

#include <zlib.h>

#include <cstdarg>
#include <cstring>

#include "ki/msg.h"

namespace kivrel {
namespace {

constexpr size_t kFormatBufferSize = 262144;

// The extension as scene files see it: from the last "." after the last path separator.
std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

}  // namespace

bool KsfOutput::open(const char* filename) {
  name_ = filename;
  if (name_.starts_with('|')) {
    KiMsgError("[ksf] writing to a pipe is not supported %s", filename);
  } else if (name_ == "-") {
    file_ = stdout;
    is_stdout_ = true;
  } else if (Extension(name_) == ".gz") {
    gz_ = gzopen(filename, "wb3");
  } else {
    file_ = std::fopen(filename, "wb");
  }
  if (file_ || gz_) return true;
  if (is_stdout_)
    KiMsgError("[ksf] can't write to stdout");
  else
    KiMsgError("[ksf] can't open file \"%s\" for writing", filename);
  return false;
}

void KsfOutput::writeError() {
  if (!failed_) KiMsgError("[ksf] Problem writing to ksf-file: '%s'", name_.c_str());
  failed_ = true;
}

void KsfOutput::puts(std::string_view text) {
  size_t written = 0;
  if (gz_) {
    // gzwrite takes an unsigned count; large texts go in pieces.
    while (written < text.size()) {
      const unsigned piece = unsigned(std::min<size_t>(text.size() - written, 1u << 30));
      const int n = gzwrite(static_cast<gzFile>(gz_), text.data() + written, piece);
      if (n <= 0) break;
      written += size_t(n);
    }
  } else if (file_) {
    written = std::fwrite(text.data(), 1, text.size(), file_);
  }
  bytes_written_ += written;
  if (written < text.size()) writeError();
}

void KsfOutput::printf(const char* format, ...) {
  format_.resize(kFormatBufferSize);
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(format_.data(), kFormatBufferSize - 1, format, args);
  va_end(args);
  if (n < 0) return writeError();
  puts(std::string_view(format_.data(), std::min<size_t>(size_t(n), kFormatBufferSize - 2)));
}

void KsfOutput::flushBlock() {
  const bool ok = gz_ ? gzflush(static_cast<gzFile>(gz_), Z_SYNC_FLUSH) == Z_OK : std::fflush(file_) == 0;
  if (!ok) writeError();
}

bool KsfOutput::close() {
  if (!file_ && !gz_) return false;
  bool flushed = true;
  bool closed = true;
  if (gz_) {
    flushed = gzflush(static_cast<gzFile>(gz_), Z_SYNC_FLUSH) == Z_OK;
    closed = gzclose(static_cast<gzFile>(gz_)) == Z_OK;
    gz_ = nullptr;
  } else {
    flushed = std::fflush(file_) == 0;
    // Standard output stays open for the host; its errors show in the flush.
    closed = is_stdout_ ? !std::ferror(file_) : std::fclose(file_) == 0;
    file_ = nullptr;
  }
  if (!flushed) KiMsgError("[ksf] Problem flushing scene file: '%s'", name_.c_str());
  if (!closed) KiMsgError("[ksf] Problem closing scene file: '%s'", name_.c_str());
  return flushed && closed && !failed_;
}

KsfOutput::~KsfOutput() {
  if (gz_) gzclose(static_cast<gzFile>(gz_));
  if (file_ && !is_stdout_) std::fclose(file_);
}

}  // namespace kivrel
