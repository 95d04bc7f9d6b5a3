// The temporary that a file driver writes and renames over its target once it is complete.
#include "drivers/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>

#include "core/runtime.h"
#include "core/write_all.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"

namespace kivrel {
namespace {

// Writes reach the file in blocks of this size, whatever the writer's own chunks.
constexpr size_t kBufferBytes = size_t(1) << 20;
// The temporary's name keeps room for its suffix within the system's limit of one name.
constexpr size_t kMaxBaseBytes = 200;

std::atomic<int64_t> g_write_budget{INT64_MAX};
std::atomic<uint32_t> g_temporary_count{0};

// The system allows this many symbolic links on the way to one file.
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kPartial = ".partial-";

std::string ErrorText(int error) {
  return error == ENOMEM ? "out of memory" : std::generic_category().message(error);
}

// The folder of a path, with its slash; empty for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Where a write to the path lands, so that writing through a symbolic link keeps the link: the
// file it names, link after link, also when that file does not exist yet; the path itself for
// anything else. Empty, with errno, for a loop of links.
std::string ResolvedTarget(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (char* real = ::realpath(at.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      return resolved;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
    if (n <= 0 || size_t(n) >= sizeof link) return at;
    const std::string next(link, size_t(n));
    at = next[0] == '/' ? next : FolderOf(at) + next;
  }
  errno = ELOOP;
  return "";
}

// The name of a temporary without its folder, cut to leave room for the suffix.
std::string TemporaryBase(const std::string& target) {
  std::string base = target.substr(FolderOf(target).size());
  if (base.size() > kMaxBaseBytes) base.resize(kMaxBaseBytes);
  return base;
}

std::string TemporaryName(const std::string& target) {
  return FolderOf(target) + TemporaryBase(target) + std::string(kPartial) + std::to_string(::getpid()) + "-" +
         std::to_string(g_temporary_count.fetch_add(1, std::memory_order_relaxed));
}

// The pid in the name of a temporary of `base` ("<base>.partial-<pid>-<n>"); 0 for any other name.
pid_t TemporaryWriter(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kPartial)) return 0;
  const std::string_view rest = name.substr(base.size() + kPartial.size());
  const char* end = rest.data() + rest.size();
  pid_t pid = 0;
  uint32_t count = 0;
  const auto [dash, e1] = std::from_chars(rest.data(), end, pid);
  if (e1 != std::errc() || pid <= 0 || dash == end || *dash != '-') return 0;
  const auto [last, e2] = std::from_chars(dash + 1, end, count);
  return e2 == std::errc() && last == end && dash + 1 != end ? pid : 0;
}

// Whether the process that made a temporary may still be writing it: a process of that pid
// runs, and under the user who owns the temporary (a pid taken over by someone else's process
// is not the writer).
bool WriterRuns(pid_t pid, uid_t owner) {
  if (pid == ::getpid()) return true;
  struct stat st;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) == 0) return st.st_uid == owner;
  if (errno == ENOENT && ::stat("/proc/self", &st) == 0) return false;
  return ::kill(pid, 0) == 0;  // without /proc: EPERM is another user's process
}

// Removes the temporaries of the target that a render killed while writing left behind.
void RemoveStaleTemporaries(const std::string& target, const std::string& label) {
  const std::string folder = FolderOf(target);
  const std::string base = TemporaryBase(target);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = TemporaryWriter(entry->d_name, base);
    if (pid == 0) continue;
    const std::string path = folder + entry->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || WriterRuns(pid, st.st_uid)) continue;
    if (::unlink(path.c_str()) == 0)
      KiMsgInfo("%s: removed \"%s\", left by a render that no longer runs", label.c_str(), path.c_str());
  }
  ::closedir(dir);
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

bool OutputFile::create(const std::string& target, const std::string& label) {
  reason_ = OutputPathProblem(target);
  if (!reason_.empty()) return false;
  m_filename = target;
  target_ = ResolvedTarget(target);
  if (target_.empty()) {
    reason_ = ErrorText(errno);
    return false;
  }
  struct stat old;
  replaces_file_ = ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The rename would replace a file that the user may not write; a direct open would refuse.
  if (replaces_file_ && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    reason_ = ErrorText(errno);
    return false;
  }
  in_place_ = replaces_file_ && old.st_nlink > 1;
  RemoveStaleTemporaries(target_, label);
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

const char* OutputFile::keptNote() const {
  return replaces_file_ && !overwritten_ ? " (the previous file is kept)" : "";
}

const std::string& OutputFile::pathForWriter() {
  by_name_ = true;
  return temporary_;
}

void OutputFile::noteIncomplete() {
  const std::lock_guard<std::mutex> hold(lock_);
  struct statvfs fs;
  struct stat st;
  struct rlimit limit;
  if (::fstatvfs(fd_, &fs) == 0 && fs.f_bavail == 0)
    fail(ENOSPC);
  else if (::fstat(fd_, &st) == 0 && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
           limit.rlim_cur != RLIM_INFINITY && uint64_t(st.st_size) >= uint64_t(limit.rlim_cur))
    fail(EFBIG);
  else
    fail(EIO);
}

std::string OutputFile::inTargetTerms(std::string text) const {
  if (temporary_.empty()) return text;
  for (size_t at = text.find(temporary_); at != std::string::npos; at = text.find(temporary_, at + 1))
    text.replace(at, temporary_.size(), filename());
  return text;
}

void OutputFile::noteOutOfMemory() {
  const std::lock_guard<std::mutex> hold(lock_);
  fail(ENOMEM);
}

bool OutputFile::commit() {
  const std::lock_guard<std::mutex> hold(lock_);
  flushLocked();
  struct stat st;
  if (!error_ && by_name_ && ::fstat(fd_, &st) == 0 && !chargeBudget(st.st_size)) fail(ENOSPC);
  // Some file systems report a full disk only when the data is synced or the file closed.
  if (!error_ && ::fsync(fd_) != 0) fail(errno);
  if (!error_ && in_place_) copyIntoTarget();
  if (::close(fd_) != 0 && !error_ && errno != EINTR) fail(errno);
  fd_ = -1;
  if (!error_ && !in_place_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
  if (error_) reason_ = ErrorText(error_);
  if (error_ || in_place_) ::unlink(temporary_.c_str());
  temporary_.clear();
  return !error_;
}

// Rewrites a target of several names from the finished temporary, so that every name sees the
// new image, as a direct write would. A disk without room for what the image adds is found out
// before the first byte of the old image is overwritten.
void OutputFile::copyIntoTarget() {
  struct stat from, to;
  struct statvfs fs;
  if (::fstat(fd_, &from) != 0) return fail(errno);
  const int out = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) return fail(errno);
  if (::fstat(out, &to) == 0 && ::fstatvfs(out, &fs) == 0 && from.st_size > to.st_size &&
      uint64_t(from.st_size - to.st_size) > uint64_t(fs.f_bavail) * fs.f_frsize) {
    ::close(out);
    return fail(ENOSPC);
  }
  overwritten_ = true;
  char block[64 * 1024];
  int64_t at = 0;
  while (!error_) {
    const ssize_t n = ::pread(fd_, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n <= 0) break;
    if (!WriteAllAt(out, block, size_t(n), at)) fail(errno);
    at += n;
  }
  if (!error_ && ::ftruncate(out, at) != 0) fail(errno);
  if (!error_ && ::fsync(out) != 0) fail(errno);
  if (::close(out) != 0 && !error_ && errno != EINTR) fail(errno);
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

bool OutputFile::outOfMemory() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return error_ == ENOMEM;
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
  if (!WriteAllAt(fd_, static_cast<const char*>(data), allowed, offset)) fail(errno);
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
    // The writer is C code for some formats: an exception here would end the process.
    try {
      buffer_.reserve(kBufferBytes);
    } catch (const std::bad_alloc&) {
      fail(ENOMEM);
      return size;
    }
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

bool OutputFile::takeReport() const {
  const std::lock_guard<std::mutex> hold(lock_);
  const bool take = !reported_;
  reported_ = true;
  return take;
}

bool CheckOutputWrites(const OutputFile* file, const std::string& label) {
  if (!file || !file->failed()) return false;
  if (!file->takeReport()) return true;
  // The render's result names the output, also when this error stops it.
  NoteDriverFailure(file->outOfMemory());
  KiMsgError("%s: can't write file \"%s\": %s%s", label.c_str(), file->filename().c_str(),
             file->reason().c_str(), file->keptNote());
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
  // A failed write whose error stopped the render is that failure, said once already.
  if (end == ImageEnd::kStopped && file->failed()) end = ImageEnd::kFailed;
  if (end == ImageEnd::kStopped) {
    KiMsgWarning("%s: render stopped before the image was complete, \"%s\" not written%s", label.c_str(),
                 name, file->keptNote());
  } else {
    NoteDriverFailure(file->outOfMemory());
    // A writer's own failure was logged in its words; this says what became of the file.
    if (!CheckOutputWrites(file, label) && file->takeReport())
      KiMsgError("%s: can't write file \"%s\": %s%s", label.c_str(), name,
                 file->reason().empty() ? "the image could not be written whole" : file->reason().c_str(),
                 file->keptNote());
  }
  file->discard();
}

void NoteDriverFailure(bool out_of_memory) {
  if (out_of_memory)
    FailRender();
  else
    NoteOutputFailure();
}

void OutputOutOfMemory(OutputFile* file, const KtNode* node, const char* path) noexcept {
  NoteDriverFailure(true);
  struct stat st;
  const char* kept = ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? " (the previous file is kept)" : "";
  if (file) {
    file->noteOutOfMemory();
    if (!file->takeReport()) return;  // its failure has been said
    path = file->filename().c_str();
    kept = file->keptNote();
  }
  KiMsgError("[%s] %s: can't write file \"%s\": out of memory%s",
             KiNodeEntryGetName(KiNodeGetNodeEntry(node)), KiNodeGetName(node), path, kept);
}

}  // namespace kivrel
