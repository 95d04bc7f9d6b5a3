// Plain files, standard input and command pipes read through file descriptors, gzip files
// through zlib. A gzip stream cut short reads as an ordinary end unless zlib's error state
// is asked at the end, and a command's failure shows only in its exit status: both are
// checked when the input ends, so a damaged input never passes for a complete one.
#include "ksf/source.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>

#include "core/crash.h"

extern char** environ;

namespace kivrel {
namespace {

// Whether a read of the descriptor may wait for a writer: a pipe, a FIFO, a terminal.
bool MayWait(int fd) {
  struct stat info;
  return fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
}

// A read that a stop signal ends, also while it waits for input that may never come: -1 with
// `stopped` set then.
long ReadFd(int fd, bool may_wait, char* dest, size_t n, bool* stopped) {
  for (;;) {
    if (may_wait && !AwaitInputOrStop(fd)) break;
    const ssize_t got = ::read(fd, dest, n);
    if (got >= 0 || errno != EINTR) return long(got);
    if (CrashFlagSet()) break;
  }
  *stopped = true;
  return -1;
}

class FdSource : public KsfSource {
 public:
  FdSource(int fd, std::string name, bool owned)
      : fd_(fd), may_wait_(MayWait(fd)), name_(std::move(name)), owned_(owned) {}
  ~FdSource() override {
    if (fd_ >= 0) FdSource::close();
  }
  long read(char* dest, size_t n) override {
    const long got = ReadFd(fd_, may_wait_, dest, n, &stopped_);
    if (got < 0 && !stopped_) error_ = "read error in file " + name_;
    return got;
  }
  bool close() override {
    const bool ok = !owned_ || ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
  bool may_wait_;
  std::string name_;
  bool owned_;
};

class GzipSource : public KsfSource {
 public:
  explicit GzipSource(gzFile file) : file_(file) {}
  ~GzipSource() override {
    if (file_) GzipSource::close();
  }
  long read(char* dest, size_t n) override {
    const int got = gzread(file_, dest, unsigned(n > INT_MAX ? INT_MAX : n));
    if (got > 0) return got;
    // zlib reports a stream cut off inside a member only through its error state.
    int code = Z_OK;
    const char* text = gzerror(file_, &code);
    if (got == 0 && code == Z_OK) return 0;
    // zlib's text begins with the file's name, so the log says which of the files read is damaged.
    error_ = text && *text ? text : "gzip read error";
    return -1;
  }
  bool close() override {
    const int result = gzclose(file_);
    file_ = nullptr;
    return result == Z_OK;
  }

 private:
  gzFile file_;
};

class PipeSource : public KsfSource {
 public:
  PipeSource(int fd, pid_t child, std::string command)
      : fd_(fd), child_(child), command_(std::move(command)) {}
  ~PipeSource() override {
    if (fd_ >= 0) PipeSource::close();
  }
  long read(char* dest, size_t n) override {
    const long got = ReadFd(fd_, true, dest, n, &stopped_);
    if (got < 0 && !stopped_) error_ = "read error in file |" + command_;
    if (got == 0 && !ExitedCleanly(Reap(), false)) return -1;
    return got;
  }
  // Closed before the end, the command may die writing to a pipe that nobody reads: that is
  // the reader's choice, not the command's failure. A command that a stop left waiting may
  // never write again, and is ended.
  bool close() override {
    ::close(fd_);
    fd_ = -1;
    if (reaped_) return clean_;
    if (stopped_) ::kill(child_, SIGTERM);
    return ExitedCleanly(Reap(), true);
  }

 private:
  int Reap() {
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  bool ExitedCleanly(int status, bool closed_early) {
    clean_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The shell reports a command that a signal ended as 128 + the signal.
    if (closed_early && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE)))
      clean_ = true;
    if (clean_) return true;
    if (WIFEXITED(status))
      error_ = "command " + command_ + " failed with exit status " + std::to_string(WEXITSTATUS(status));
    else
      error_ = "command " + command_ + " ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }

  int fd_;
  pid_t child_;
  std::string command_;
  bool reaped_ = false;
  bool clean_ = false;
};

// Opens a path for reading, refusing directories, which open but cannot be read.
int OpenReadable(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<KsfSource> OpenFileSource(const char* path, bool gzip) {
  const int fd = OpenReadable(path);
  if (fd < 0) return nullptr;
  if (!gzip) return std::make_unique<FdSource>(fd, path, true);
  // Opened again by name, so that zlib's messages name the file ("e": close on exec).
  ::close(fd);
  gzFile file = gzopen(path, "rbe");
  if (!file) return nullptr;
  gzbuffer(file, 128 * 1024);
  return std::make_unique<GzipSource>(file);
}

std::unique_ptr<KsfSource> OpenStdinSource() { return std::make_unique<FdSource>(STDIN_FILENO, "-", false); }

std::unique_ptr<KsfSource> OpenPipeSource(const char* command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  if (fds[1] == STDOUT_FILENO) {
    // A host without standard output: dup2 onto itself would keep close-on-exec.
    fds[1] = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(STDOUT_FILENO);
    if (fds[1] < 0) {
      ::close(fds[0]);
      return nullptr;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy only, so the child keeps just its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  // A host that ignores SIGPIPE or blocks signals must not pass that on: a command whose
  // reader stopped early should end quietly, not fail writing.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int result = posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (result != 0) {
    ::close(fds[0]);
    return nullptr;
  }
  return std::make_unique<PipeSource>(fds[0], child, command);
}

}  // namespace kivrel
