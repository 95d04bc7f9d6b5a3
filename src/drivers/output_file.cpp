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
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <new>
#include <optional>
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
// The temporary's name keeps room for its suffix within the system's limit of one name (255):
// ".partial-", the host, the namespace, the pid and the count, with their dashes.
constexpr size_t kMaxHostBytes = 64;
constexpr size_t kMaxBaseBytes = 140;

std::atomic<int64_t> g_write_budget{INT64_MAX};
std::atomic<uint32_t> g_temporary_count{0};
std::atomic<bool> g_named_only{false};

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

// Where a process number means one process: the host's name, and the process namespace, which
// containers of one host that share its name do not share. Hosts that write one shared folder
// never take each other's temporaries for stale.
struct Writer {
  std::string host;
  uint64_t namespace_id = 0;
  pid_t pid = 0;
};

// The host's name as a file name may hold it: anything but letters, digits, '.', '-' and '_'
// becomes '_'.
std::string HostName() {
  char name[kMaxHostBytes + 1] = {};
  if (::gethostname(name, kMaxHostBytes) != 0 || !name[0]) return "unknown";
  std::string host = name;
  for (char& c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  return host;
}

// The inode of this process's process namespace ("pid:[4026531836]"); 0 without /proc.
uint64_t ProcessNamespace() {
  char link[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return 0;
  const std::string_view text(link, size_t(n));
  const size_t open = text.find('[');
  uint64_t id = 0;
  if (open != std::string_view::npos) std::from_chars(text.data() + open + 1, text.data() + text.size(), id);
  return id;
}

// This process, as its temporaries name it. Made at each call: a forked child has its own pid.
Writer ThisWriter() { return {HostName(), ProcessNamespace(), ::getpid()}; }

std::string TemporaryName(const std::string& target) {
  const Writer w = ThisWriter();
  return FolderOf(target) + TemporaryBase(target) + std::string(kPartial) + w.host + "-" +
         std::to_string(w.namespace_id) + "-" + std::to_string(w.pid) + "-" +
         std::to_string(g_temporary_count.fetch_add(1, std::memory_order_relaxed));
}

// The last dash-separated number of `text`, which loses it and its dash; false when it does
// not end in one.
bool TakeLastNumber(std::string_view* text, uint64_t* value) {
  const size_t dash = text->rfind('-');
  if (dash == std::string_view::npos || dash + 1 == text->size()) return false;
  const char* end = text->data() + text->size();
  const auto [last, error] = std::from_chars(text->data() + dash + 1, end, *value);
  if (error != std::errc() || last != end) return false;
  *text = text->substr(0, dash);
  return true;
}

// Who made a temporary of `base` ("<base>.partial-<host>-<namespace>-<pid>-<n>"); nullopt for
// any other name, also for the temporaries of older versions, which did not name their host.
std::optional<Writer> TemporaryWriter(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kPartial)) return std::nullopt;
  std::string_view rest = name.substr(base.size() + kPartial.size());
  uint64_t count = 0, pid = 0, namespace_id = 0;
  if (!TakeLastNumber(&rest, &count) || !TakeLastNumber(&rest, &pid) ||
      !TakeLastNumber(&rest, &namespace_id) || rest.empty() || pid == 0 || pid > uint64_t(INT_MAX))
    return std::nullopt;
  return Writer{std::string(rest), namespace_id, pid_t(pid)};
}

// Whether the process that made a temporary may still be writing it. Only a process of this
// host and process namespace can be looked for; one of anywhere else is taken to run. Here: a
// process of that pid runs, and under the user who owns the temporary (a pid taken over by
// someone else's process is not the writer).
bool WriterRuns(const Writer& writer, const Writer& self, uid_t owner) {
  if (writer.host != self.host || writer.namespace_id != self.namespace_id) return true;
  if (writer.pid == self.pid) return true;
  struct stat st;
  const std::string proc = "/proc/" + std::to_string(writer.pid);
  if (::stat(proc.c_str(), &st) == 0) return st.st_uid == owner;
  if (errno == ENOENT && ::stat("/proc/self", &st) == 0) return false;
  return ::kill(writer.pid, 0) == 0;  // without /proc: EPERM is another user's process
}

// Removes the temporaries of the target that a render of this host, killed while writing,
// left behind.
void RemoveStaleTemporaries(const std::string& target, const std::string& label) {
  const std::string folder = FolderOf(target);
  const std::string base = TemporaryBase(target);
  const Writer self = ThisWriter();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<Writer> writer = TemporaryWriter(entry->d_name, base);
    if (!writer) continue;
    const std::string path = folder + entry->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || WriterRuns(*writer, self, st.st_uid))
      continue;
    if (::unlink(path.c_str()) == 0)
      KiMsgInfo("%s: removed \"%s\", left by a render that no longer runs", label.c_str(), path.c_str());
  }
  ::closedir(dir);
}

// The path by which the process reaches an open file that has no name.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::string OutputPathProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? "" : "not a regular file";
  return errno == ENOENT ? "" : ErrorText(errno);
}

void UseNamedTemporaries(bool named) { g_named_only.store(named, std::memory_order_relaxed); }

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
  // The new file takes the old one's permissions; a new name gets those of the umask.
  mode_ = replaces_file_ ? int(old.st_mode & 07777) : -1;
  RemoveStaleTemporaries(target_, label);
  if (openUnnamed()) return true;
  if (!reason_.empty()) return false;
  // The folder must take the named temporary that the first write makes, as it would now.
  const std::string folder = FolderOf(target_);
  if (::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    reason_ = ErrorText(errno);
    return false;
  }
  pending_ = true;
  return true;
}

// A file without a name in the target's folder, so that a process killed before the commit
// leaves nothing behind; it is named only to be renamed over the target. False with reason()
// when the folder refuses it, false with no reason where the file system makes no such files
// (or /proc, through which it is named, is missing).
bool OutputFile::openUnnamed() {
  if (g_named_only.load(std::memory_order_relaxed) || ::access("/proc/self/fd", X_OK) != 0) return false;
  const std::string folder = FolderOf(target_);
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) reason_ = ErrorText(errno);
    return false;
  }
  unnamed_ = true;
  if (mode_ >= 0) (void)::fchmod(fd_, mode_t(mode_));
  return true;
}

// Makes the named temporary where the file system has no unnamed files: when the first bytes
// reach the disk, so that a render killed before leaves nothing. False, with errno.
bool OutputFile::openNamed() const {
  // O_EXCL: a name that someone else made meanwhile is never written into.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temporary_ = TemporaryName(target_);
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  pending_ = false;
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    errno = error;
    return false;
  }
  if (mode_ >= 0) (void)::fchmod(fd_, mode_t(mode_));
  return true;
}

// Whether there is a file to write into, making the named temporary when it is due; false
// after a failure to make it, which is the file's failure.
bool OutputFile::haveFile() const {
  if (pending_ && !openNamed()) fail(errno);
  return fd_ >= 0;
}

// Gives the unnamed file the temporary name from which it replaces the target.
void OutputFile::nameUnnamed() {
  const std::string self = DescriptorPath(fd_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary_ = TemporaryName(target_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temporary_.clear();
  fail(error);
}

// A named temporary that has lost its name was removed by someone else: a render elsewhere
// that took it for stale, or a clean-up of the folder.
void OutputFile::checkNamed() {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_nlink > 0) return;
  taken_ = temporary_;
  fail(ENOENT);
}

const char* OutputFile::keptNote() const {
  return replaces_file_ && !overwritten_ ? " (the previous file is kept)" : "";
}

const std::string& OutputFile::pathForWriter() {
  const std::lock_guard<std::mutex> hold(lock_);
  by_name_ = true;
  if (haveFile()) writer_path_ = unnamed_ ? DescriptorPath(fd_) : temporary_;
  return writer_path_;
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
  for (const std::string* name : {&writer_path_, static_cast<const std::string*>(&temporary_)}) {
    if (name->empty()) continue;
    for (size_t at = text.find(*name); at != std::string::npos; at = text.find(*name, at + filename().size()))
      text.replace(at, name->size(), filename());
  }
  return text;
}

void OutputFile::noteOutOfMemory() {
  const std::lock_guard<std::mutex> hold(lock_);
  fail(ENOMEM);
}

bool OutputFile::commit() {
  const std::lock_guard<std::mutex> hold(lock_);
  flushLocked();
  // An image of no bytes still gets its file.
  if (!error_) haveFile();
  struct stat st;
  if (!error_ && by_name_ && ::fstat(fd_, &st) == 0 && !chargeBudget(st.st_size)) fail(ENOSPC);
  // Some file systems report a full disk only when the data is synced or the file closed.
  if (!error_ && ::fsync(fd_) != 0) fail(errno);
  if (!error_ && in_place_) copyIntoTarget();
  if (!error_ && !in_place_) unnamed_ ? nameUnnamed() : checkNamed();
  if (fd_ >= 0 && ::close(fd_) != 0 && !error_ && errno != EINTR) fail(errno);
  fd_ = -1;
  if (!error_ && !in_place_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    if (errno == ENOENT) taken_ = temporary_;
    fail(errno);
  }
  if (error_) reason_ = reasonLocked();
  if ((error_ || in_place_) && !temporary_.empty()) ::unlink(temporary_.c_str());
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
  pending_ = false;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  buffer_.clear();
}

std::string OutputFile::reason() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return reasonLocked();
}

std::string OutputFile::reasonLocked() const {
  if (!taken_.empty())
    return "its temporary \"" + taken_ + "\" was removed by another process before it could replace the file";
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
  if (!haveFile()) return;
  const int64_t budget = g_write_budget.fetch_sub(int64_t(size), std::memory_order_relaxed);
  const size_t allowed = budget <= 0 ? 0 : size_t(std::min<int64_t>(budget, int64_t(size)));
  if (!WriteAllAt(fd_, static_cast<const char*>(data), allowed, offset)) fail(errno);
  if (allowed < size) fail(ENOSPC);
}

void OutputFile::flushLocked() const {
  if (!error_ && !buffer_.empty()) writeAt(buffer_.data(), buffer_.size(), buffer_offset_);
  buffer_.clear();
}

size_t OutputFile::pwrite(const void* buf, size_t size, int64_t offset) {
  const std::lock_guard<std::mutex> hold(lock_);
  size_ = std::max(size_, offset + int64_t(size));
  // After a failure the writer is told that all went well, so that it ends as usual.
  if ((fd_ < 0 && !pending_) || error_) return size;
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
