// Outside tools run from an argument vector. No shell sees the arguments, so no character of
// a path or an address can change what runs. The child gets the pipes and /dev/null as its
// standard descriptors and none of the host's other descriptors.
#include "core/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

extern char** environ;

namespace kivrel {
namespace {

// A descriptor that closes when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the three standard ones, keeping close-on-exec. A pipe end that
// landed on 0, 1 or 2 (a host that closed its standard input) would otherwise meet itself in
// the child's dup2 and keep its close-on-exec flag.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

bool MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(AboveStandard(fds[0]));
  write_end->reset(AboveStandard(fds[1]));
  return read_end->valid() && write_end->valid();
}

// The child's descriptors: standard input from the input pipe or /dev/null, standard output
// into the output pipe, error output discarded, everything else closed.
class ChildActions {
 public:
  ChildActions(int input, int output) {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    if (input >= 0)
      ok_ = posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO) == 0;
    else
      ok_ = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    ok_ = ok_ && posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO) == 0;
    ok_ = ok_ && posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
  }
  ~ChildActions() { posix_spawn_file_actions_destroy(&actions_); }
  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The child starts with no blocked signals and the default action for a broken pipe,
// whatever the calling thread (perhaps a signal handler) has blocked.
class ChildAttributes {
 public:
  ChildAttributes() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &pipe) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~ChildAttributes() { posix_spawnattr_destroy(&attr_); }
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Splits what the tool writes into lines, dropping the line breaks; a last line without a
// break is kept.
class LineCollector {
 public:
  explicit LineCollector(std::vector<std::string>* lines) : lines_(lines) {}
  void add(std::string_view chunk) {
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      partial_.append(chunk.substr(0, nl));
      flushLine();
    }
    partial_.append(chunk);
  }
  void finish() {
    if (!partial_.empty()) flushLine();
  }

 private:
  void flushLine() {
    if (lines_) lines_->push_back(std::move(partial_));
    partial_.clear();
  }
  std::vector<std::string>* lines_;
  std::string partial_;
};

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end the host. The
// signal is blocked while the input is written, and one that the writes raised is taken
// back before the old mask returns; one that was already pending is left alone.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void noteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Reads the tool's output to its end while feeding it the input, so that neither side can
// stall on a full pipe. Returns false when reading fails.
bool Exchange(Fd* out, Fd* in, std::string_view input, LineCollector* collector) {
  PipeSignalGuard guard;
  if (in->valid()) fcntl(in->get(), F_SETFL, fcntl(in->get(), F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{out->get(), POLLIN, 0}, {in->get(), POLLOUT, 0}};
    const nfds_t count = in->valid() ? 2 : 1;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 2 && fds[1].revents != 0) {
      ssize_t n = write(in->get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(size_t(n));
      if (n < 0 && errno == EPIPE) guard.noteBrokenPipe();
      // A tool that stopped reading keeps its output: the rest of the input is dropped.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in->reset();
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = read(out->get(), buffer, sizeof buffer);
    if (n > 0) {
      collector->add(std::string_view(buffer, size_t(n)));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
}

void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool RunTool(const std::vector<std::string>& argv, std::vector<std::string>* lines,
             const std::string& input) {
  if (lines) lines->clear();
  if (argv.empty() || argv[0].empty()) return false;

  Fd out_read, out_write, in_read, in_write;
  if (!MakePipe(&out_read, &out_write)) return false;
  if (!input.empty() && !MakePipe(&in_read, &in_write)) return false;

  ChildActions actions(in_read.get(), out_write.get());
  ChildAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return false;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  if (posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ) != 0) return false;
  // Only the child may hold these ends, so that its exit ends the output and a tool that
  // stops reading breaks the input pipe instead of stalling it.
  out_write.reset();
  in_read.reset();

  LineCollector collector(lines);
  bool read_ok = Exchange(&out_read, &in_write, input, &collector);
  collector.finish();
  out_read.reset();
  in_write.reset();
  Reap(pid);
  return read_ok;
}

}  // namespace kivrel
