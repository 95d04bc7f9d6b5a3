// Renders in child processes, for the benchmarks that hold one render on many threads against
// as many one-thread renders that share nothing but the machine. The session is one per
// process, so every render runs in a child of its own; the children build their scene first
// and start their renders together, and each times its KiRender and reports what it measured.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/stats.h"
#include "ki.h"

// Present only in a build instrumented for profile-guided optimisation.
extern "C" void __gcov_dump() __attribute__((weak));

namespace kivrel::bench {

inline double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// When the first bucket of the current render reached a display driver; 0 before.
inline std::atomic<double> first_bucket_time{0};

// The display driver's bucket function: notes the first bucket and drops its pixels.
inline void KeepFirstBucketTime(int, int, int, int, void* buffer, void*) {
  if (!buffer) return;  // the bucket's announcement, before its pixels
  double none = 0;
  first_bucket_time.compare_exchange_strong(none, Now(), std::memory_order_relaxed);
  KiFree(buffer);
}

// A display driver that takes float RGBA buckets into KeepFirstBucketTime.
inline KtNode* TimingDisplayDriver(const char* name) {
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", name);
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&KeepFirstBucketTime));
  KiNodeSetBool(display, "rgba_packing", false);
  return display;
}

// What one child measured of one render.
struct RenderReport {
  double start = 0, end = 0;
  double first_bucket = 0;      // when its first bucket arrived; 0 without a display driver
  double rays = 0;              // rays traced during the render, from the statistics
  double peak_resident_kb = 0;  // the process's peak resident memory after the render
  double resident_kb = 0;       // the process's resident memory after the render
  double cpu = 0;               // seconds of processor time that the process spent in the render
  double pixels = 0;            // seconds of pixel rendering: the buckets' wall time less the builds
};

// Seconds of processor time that the process has spent, in user and system mode.
inline double ProcessCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The rays that the statistics have counted in the session so far, of every type and depth;
// the counts go on over the session's renders.
inline double CountedRays() {
  ThreadStats* all = SumAllThreadStats();
  if (!all) return 0;
  double rays = 0;
  for (const RayCountRecord& depth : all->rays_by_depth)
    rays += double(depth.types[RayCountRecord::kTotal].rays);
  ThreadStats::destroy(all);
  return rays;
}

// The seconds of pixel rendering in the session so far, from the statistics: the buckets' wall
// time less the hierarchy builds that the first rays made within it.
inline double PixelSeconds() {
  ThreadStats* all = SumAllThreadStats();
  if (!all) return 0;
  const double micros = double(all->bucket_time) - double(all->accel_build_time);
  ThreadStats::destroy(all);
  return 1e-6 * micros;
}

inline double ResidentKb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const bool ok = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
  std::fclose(f);
  return ok ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024 : 0;
}

inline double PeakResidentKb() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss);
}

// A child's scene: `build` makes it with its outputs in the child's session (false when it
// cannot), `cleanup` removes what it left outside the session, before the session ends.
struct ChildScene {
  std::function<bool()> build;
  std::function<void()> cleanup = [] {};
};

// The three pipes between the bench and its children: each child says it is ready, waits for
// the start and sends its report.
struct ChildPipes {
  int ready[2] = {-1, -1}, go[2] = {-1, -1}, reports[2] = {-1, -1};

  bool open() { return pipe(ready) == 0 && pipe(go) == 0 && pipe(reports) == 0; }
  // Each side keeps only its own ends, so that a side whose peers have all gone reads the end
  // of the stream instead of waiting for ever.
  void keepChildEnds() { CloseAll({ready[0], go[1], reports[0]}); }
  void keepParentEnds() { CloseAll({ready[1], go[0], reports[1]}); }
  void closeParentEnds() { CloseAll({ready[0], go[1], reports[0]}); }

  static void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Reads exactly n bytes; false at the end of the stream, on an error, or when nothing comes
// for `patience` seconds (a child that hangs).
inline bool ReadFully(int fd, void* data, size_t n, int patience) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, patience * 1000) != 1) return false;
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// A child's work: build, then for each round say it is ready, wait for the start, render and
// send the report.
[[noreturn]] inline void RenderChild(int threads, int rounds, const ChildScene& scene, ChildPipes pipes) {
  pipes.keepChildEnds();
  KiBegin();
  KiMsgSetConsoleFlags(0);
  bool ok = scene.build();
  if (ok) KiNodeSetInt(KiUniverseGetOptions(), "threads", threads);
  for (int round = 0; round < rounds; ++round) {
    char byte = ok ? 1 : 0;
    ok = write(pipes.ready[1], &byte, 1) == 1 && ok && read(pipes.go[0], &byte, 1) == 1;
    RenderReport report;
    first_bucket_time.store(0, std::memory_order_relaxed);
    report.start = Now();
    const double cpu = ProcessCpuSeconds(), rays_before = CountedRays(), pixels_before = PixelSeconds();
    ok = ok && KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS;
    report.cpu = ProcessCpuSeconds() - cpu;
    report.end = Now();
    report.first_bucket = first_bucket_time.load(std::memory_order_relaxed);
    report.rays = CountedRays() - rays_before;
    report.pixels = PixelSeconds() - pixels_before;
    report.peak_resident_kb = PeakResidentKb();
    report.resident_kb = ResidentKb();
    if (!ok) report = {};
    ok = write(pipes.reports[1], &report, sizeof report) == ssize_t(sizeof report) && ok;
  }
  scene.cleanup();
  KiEnd();
  // A child leaves without the parent's exit handlers; in a build instrumented for profiling,
  // its counts are written first, since a training run renders in children.
  if (__gcov_dump) __gcov_dump();
  _exit(ok ? 0 : 1);
}

// What every child reported of one round.
struct Round {
  std::vector<RenderReport> children;

  // From the first render's start to the last one's end.
  double span() const {
    double start = 1e300, end = 0;
    for (const RenderReport& r : children) {
      start = std::min(start, r.start);
      end = std::max(end, r.end);
    }
    return end - start;
  }
};

// A group of `processes` children of `threads` threads each that render `rounds` times, one
// round at a time when asked, so that two groups can take turns on the machine. `patience`
// is how long a child may stay silent, in seconds.
class ChildGroup {
 public:
  ChildGroup(int processes, int threads, int rounds, const ChildScene& scene, int patience = 60)
      : rounds_(rounds), patience_(patience) {
    // A child that has gone must fail a write, not end the bench.
    signal(SIGPIPE, SIG_IGN);
    ok_ = pipes_.open();
    for (int p = 0; p < processes && ok_; ++p) {
      const pid_t pid = fork();
      if (pid == 0) RenderChild(threads, rounds, scene, pipes_);
      if (pid > 0) children_.push_back(pid);
    }
    pipes_.keepParentEnds();
    ok_ = ok_ && int(children_.size()) == processes;
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() { finish(); }

  // Starts the next round once every child is ready and collects its reports; false when a
  // child failed or no round is left.
  bool round(Round* r) {
    if (!ok_ || done_ >= rounds_) return false;
    for (size_t i = 0; i < children_.size(); ++i) {
      char byte = 0;
      ok_ = ReadFully(pipes_.ready[0], &byte, 1, patience_) && byte == 1 && ok_;
    }
    const std::string start(children_.size(), 'g');
    ok_ = ok_ && write(pipes_.go[1], start.data(), start.size()) == ssize_t(start.size());
    r->children.clear();
    for (size_t i = 0; i < children_.size() && ok_; ++i) {
      RenderReport report;
      ok_ = ReadFully(pipes_.reports[0], &report, sizeof report, patience_) && report.end > 0;
      r->children.push_back(report);
    }
    ++done_;
    return ok_;
  }

  // Lets the children go and waits for them; whether every round and every child succeeded.
  bool finish() {
    if (finished_) return ok_;
    finished_ = true;
    // Children still waiting for a round read the end of the stream and leave.
    pipes_.closeParentEnds();
    for (pid_t pid : children_) {
      int status = 0;
      ok_ = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok_;
    }
    return ok_;
  }

 private:
  ChildPipes pipes_;
  std::vector<pid_t> children_;
  int rounds_, patience_, done_ = 0;
  bool ok_ = false, finished_ = false;
};

// Starts `processes` children of `threads` threads each that render `rounds` times; for every
// round, what each child reported. Empty when a child failed.
inline std::vector<Round> ConcurrentRenders(int processes, int threads, int rounds, const ChildScene& scene,
                                            int patience = 60) {
  ChildGroup group(processes, threads, rounds, scene, patience);
  std::vector<Round> result;
  for (Round r; group.round(&r);) result.push_back(r);
  const bool ok = group.finish() && int(result.size()) == rounds;
  return ok ? result : std::vector<Round>();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace kivrel::bench
