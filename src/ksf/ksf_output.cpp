#include "ksf/ksf_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/c_locale.h"
#include "core/write_all.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

constexpr size_t kFormatBufferSize = 262144;
constexpr size_t kBufferBytes = 65536;
// Level 3 of a gzip member: scene text compresses well at a fraction of the best level's cost.
constexpr int kGzipLevel = 3;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipMemLevel = 8;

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
    return false;
  }
  if (name_ == "-") {
    // What the host printed before the scene goes out before it.
    std::fflush(stdout);
    fd_ = fileno(stdout);
    is_stdout_ = fd_ >= 0;
  } else {
    // Opening a FIFO waits for its reader, and a signal may end the wait.
    do {
      fd_ = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0 && Extension(name_) == ".gz" && !openGzip()) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ >= 0) return true;
  if (name_ == "-")
    KiMsgError("[ksf] can't write to stdout");
  else
    KiMsgError("[ksf] can't open file \"%s\" for writing", filename);
  return false;
}

bool KsfOutput::openGzip() {
  // On the heap: a host may write from a thread with a small stack.
  zipped_.reset(new (std::nothrow) unsigned char[kBufferBytes]);
  gzip_ = zipped_ && deflateInit2(&zip_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                                  Z_DEFAULT_STRATEGY) == Z_OK;
  return gzip_;
}

void KsfOutput::writeError() {
  if (!failed_) KiMsgError("[ksf] Problem writing to ksf-file: '%s'", name_.c_str());
  failed_ = true;
}

void KsfOutput::puts(std::string_view text) {
  if (fd_ < 0) return writeError();
  if (buffer_.size() + text.size() > kBufferBytes && !drain(Z_NO_FLUSH)) return writeError();
  if (text.size() >= kBufferBytes) {
    // A long text goes on at once, without a copy.
    if (!send(text, Z_NO_FLUSH)) return writeError();
  } else {
    buffer_ += text;
  }
  bytes_written_ += text.size();
}

void KsfOutput::printf(const char* format, ...) {
  format_.resize(kFormatBufferSize);
  const CLocaleScope c_locale;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(format_.data(), kFormatBufferSize - 1, format, args);
  va_end(args);
  if (n < 0) return writeError();
  puts(std::string_view(format_.data(), std::min<size_t>(size_t(n), kFormatBufferSize - 2)));
}

void KsfOutput::flushBlock() {
  if (fd_ < 0 || !drain(Z_SYNC_FLUSH)) writeError();
}

bool KsfOutput::drain(int flush) {
  const bool ok = send(buffer_, flush);
  buffer_.clear();
  return ok;
}

bool KsfOutput::send(std::string_view text, int flush) {
  if (failed_) return false;
  if (!gzip_) return WriteAll(fd_, text.data(), text.size());
  // Deflate takes an unsigned count; a longer text goes in pieces, the last with the flush.
  do {
    const size_t piece = std::min<size_t>(text.size(), 1u << 30);
    if (!deflatePiece(text.substr(0, piece), piece == text.size() ? flush : Z_NO_FLUSH)) return false;
    text.remove_prefix(piece);
  } while (!text.empty());
  return true;
}

bool KsfOutput::deflatePiece(std::string_view text, int flush) {
  zip_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zip_.avail_in = unsigned(text.size());
  // Deflate has given all it has for this flush when it leaves room in the output.
  do {
    zip_.next_out = zipped_.get();
    zip_.avail_out = kBufferBytes;
    if (deflate(&zip_, flush) == Z_STREAM_ERROR) return false;
    if (!WriteAll(fd_, zipped_.get(), kBufferBytes - zip_.avail_out)) return false;
  } while (zip_.avail_out == 0);
  return true;
}

bool KsfOutput::close() {
  if (fd_ < 0) return false;
  const bool flushed = drain(gzip_ ? Z_FINISH : Z_NO_FLUSH);
  if (gzip_) deflateEnd(&zip_);
  gzip_ = false;
  // Standard output stays open for the host.
  const bool closed = is_stdout_ || ::close(fd_) == 0 || errno == EINTR;
  fd_ = -1;
  if (!flushed && !failed_) KiMsgError("[ksf] Problem flushing scene file: '%s'", name_.c_str());
  if (!closed) KiMsgError("[ksf] Problem closing scene file: '%s'", name_.c_str());
  return flushed && closed && !failed_;
}

KsfOutput::~KsfOutput() {
  if (gzip_) deflateEnd(&zip_);
  if (fd_ >= 0 && !is_stdout_) ::close(fd_);
}

}  // namespace kivrel
