// The temporary that a file driver writes and renames over its target once it is complete.
#include "drivers/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/runtime.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

// Writes reach the file in blocks of this size, whatever the writer's own chunks.
constexpr size_t kBufferBytes = size_t(1) << 20;
// The temporary's name keeps room for its suffix within the system's limit of one name.
constexpr size_t kMaxBaseBytes = 200;

std::atomic<int64_t> g_write_budget{INT64_MAX};
std::atomic<uint32_t> g_temporary_count{0};

std::string ErrorText(int error) { return std::generic_category().message(error); }

// The file that a symbolic link points at, so that writing through the link keeps the link;
// the path itself for anything else, and for a link that leads nowhere.
std::string ResolvedTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

std::string TemporaryName(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kMaxBaseBytes) base.resize(kMaxBaseBytes);
  return dir + base + ".partial-" + std::to_string(::getpid()) + "-" +
         std::to_string(g_temporary_count.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::string OutputPathProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? "" : "not a regular file";
  return errno == ENOENT ? "" : ErrorText(errno);
}

void SetOutputWriteBudget(int64_t bytes) {
  g_write_budget.store(bytes < 0 ? INT64_MAX : bytes, std::memory_order_relaxed);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& target) {
  reason_ = OutputPathProblem(target);
  if (!reason_.empty()) return false;
  target_ = ResolvedTarget(target);
  m_filename = target;
  struct stat old;
  replaces_file_ = ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // O_EXCL: a name that someone else made meanwhile is never written into.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temporary_ = TemporaryName(target_);
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    reason_ = ErrorText(errno);
    temporary_.clear();
    return false;
  }
  // The new file takes the old one's permissions; a new name gets those of the umask.
  if (replaces_file_) (void)::fchmod(fd_, old.st_mode & 07777);
  return true;
}

const std::string& OutputFile::pathForWriter() {
  by_name_ = true;
  return temporary_;
}

void OutputFile::noteIncomplete() {
  const std::lock_guard<std::mutex> hold(lock_);
  struct statvfs fs;
  fail(::fstatvfs(fd_, &fs) == 0 && fs.f_bavail == 0 ? ENOSPC : EIO);
}

bool OutputFile::commit() {
  const std::lock_guard<std::mutex> hold(lock_);
  flushLocked();
  struct stat st;
  if (!error_ && by_name_ && ::fstat(fd_, &st) == 0 && !chargeBudget(st.st_size)) fail(ENOSPC);
  // Some file systems report a full disk only when the data is synced or the file closed.
  if (!error_ && ::fsync(fd_) != 0) error_ = errno;
  if (::close(fd_) != 0 && !error_ && errno != EINTR) error_ = errno;
  fd_ = -1;
  if (!error_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) error_ = errno;
  if (error_) {
    reason_ = ErrorText(error_);
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  return !error_;
}

void OutputFile::discard() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  buffer_.clear();
}

std::string OutputFile::reason() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return error_ ? ErrorText(error_) : reason_;
}

bool OutputFile::failed() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return error_ != 0;
}

void OutputFile::fail(int error) const {
  if (!error_) error_ = error;
}

// Takes the bytes from the test budget; false when it runs out.
bool OutputFile::chargeBudget(int64_t bytes) const {
  return g_write_budget.fetch_sub(bytes, std::memory_order_relaxed) >= bytes;
}

void OutputFile::writeAt(const void* data, size_t size, int64_t offset) const {
  const int64_t budget = g_write_budget.fetch_sub(int64_t(size), std::memory_order_relaxed);
  const size_t allowed = budget <= 0 ? 0 : size_t(std::min<int64_t>(budget, int64_t(size)));
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < allowed && !error_) {
    const ssize_t n = ::pwrite(fd_, p + done, allowed - done, offset + int64_t(done));
    if (n > 0)
      done += size_t(n);
    else if (n < 0 && errno != EINTR)
      fail(errno);
    else if (n == 0)
      fail(ENOSPC);
  }
  if (allowed < size) fail(ENOSPC);
}

void OutputFile::flushLocked() const {
  if (fd_ >= 0 && !error_ && !buffer_.empty()) writeAt(buffer_.data(), buffer_.size(), buffer_offset_);
  buffer_.clear();
}

size_t OutputFile::pwrite(const void* buf, size_t size, int64_t offset) {
  const std::lock_guard<std::mutex> hold(lock_);
  size_ = std::max(size_, offset + int64_t(size));
  // After a failure the writer is told that all went well, so that it ends as usual.
  if (fd_ < 0 || error_) return size;
  if (!buffer_.empty() && offset != buffer_offset_ + int64_t(buffer_.size())) flushLocked();
  if (buffer_.size() + size > kBufferBytes) flushLocked();
  if (size >= kBufferBytes) {
    writeAt(buf, size, offset);
    return size;
  }
  if (buffer_.empty()) {
    buffer_.reserve(kBufferBytes);
    buffer_offset_ = offset;
  }
  const char* p = static_cast<const char*>(buf);
  buffer_.insert(buffer_.end(), p, p + size);
  return size;
}

size_t OutputFile::write(const void* buf, size_t size) {
  const size_t n = pwrite(buf, size, m_pos);
  m_pos += int64_t(n);
  return n;
}

size_t OutputFile::pread(void* buf, size_t size, int64_t offset) {
  const std::lock_guard<std::mutex> hold(lock_);
  flushLocked();
  size_t done = 0;
  while (fd_ >= 0 && done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, size - done, offset + int64_t(done));
    if (n > 0)
      done += size_t(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  return done;
}

size_t OutputFile::read(void* buf, size_t size) {
  const size_t n = pread(buf, size, m_pos);
  m_pos += int64_t(n);
  return n;
}

size_t OutputFile::size() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return size_t(size_);
}

void OutputFile::flush() const {
  const std::lock_guard<std::mutex> hold(lock_);
  flushLocked();
}

namespace {

const char* KeptNote(const OutputFile& file) {
  return file.replacesFile() ? " (the previous file is kept)" : "";
}

}  // namespace

bool OutputFile::takeReport() const {
  const std::lock_guard<std::mutex> hold(lock_);
  const bool take = !reported_;
  reported_ = true;
  return take;
}

bool CheckOutputWrites(const OutputFile* file, const std::string& label) {
  if (!file || !file->failed()) return false;
  if (file->takeReport())
    KiMsgError("%s: can't write file \"%s\": %s%s", label.c_str(), file->filename().c_str(),
               file->reason().c_str(), KeptNote(*file));
  return true;
}

void EndOutputFile(OutputFile* file, const std::string& label, ImageEnd end) {
  if (!file) return;
  const char* name = file->filename().c_str();
  if (end == ImageEnd::kComplete && !file->failed()) {
    if (file->commit()) {
      KiMsgInfo("%s: wrote \"%s\"", label.c_str(), name);
      return;
    }
    end = ImageEnd::kFailed;
  }
  if (end == ImageEnd::kStopped) {
    KiMsgWarning("%s: render stopped before the image was complete, \"%s\" not written%s", label.c_str(),
                 name, KeptNote(*file));
  } else {
    // A writer's own failure was logged in its words; this says what became of the file.
    if (!CheckOutputWrites(file, label) && file->takeReport())
      KiMsgError("%s: can't write file \"%s\": %s%s", label.c_str(), name,
                 file->reason().empty() ? "the image could not be written whole" : file->reason().c_str(),
                 KeptNote(*file));
    NoteOutputFailure();
  }
  file->discard();
}

}  // namespace kivrel
