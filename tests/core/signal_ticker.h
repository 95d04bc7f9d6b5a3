// A host's interval timer aimed at one thread: SIGALRM at a steady rate, with a handler that
// does nothing and is installed without SA_RESTART, so that every blocking call of that thread
// may return early with EINTR or a short count. A process timer would pick any thread of the
// process; the ticker makes sure that the one under test is the one interrupted.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace kivrel::testing {

class SignalTicker {
 public:
  SignalTicker(pthread_t target, int hertz) : target_(target) {
    struct sigaction action = {};
    action.sa_handler = [](int) { ticks().fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    ticks().store(0);
    thread_ = std::thread([this, period = std::chrono::microseconds(1000000 / hertz)] {
      while (!stop_.load(std::memory_order_relaxed)) {
        pthread_kill(target_, SIGALRM);
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~SignalTicker() {
    stop_.store(true);
    thread_.join();
    sigaction(SIGALRM, &previous_, nullptr);
  }
  SignalTicker(const SignalTicker&) = delete;
  SignalTicker& operator=(const SignalTicker&) = delete;

  // The signals that the target took so far.
  static int count() { return ticks().load(); }

 private:
  static std::atomic<int>& ticks() {
    static std::atomic<int> n{0};
    return n;
  }

  pthread_t target_;
  struct sigaction previous_ = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads a descriptor to its end slowly, a small piece at a time with a pause, so that a writer
// fills the pipe and waits on it; the bytes read are the result.
inline std::string ReadSlowly(int fd) {
  std::string bytes;
  char piece[2048];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(piece, size_t(n));
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return bytes;
}

}  // namespace kivrel::testing
