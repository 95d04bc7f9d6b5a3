// Machine and process figures read from the /proc files.
#include "core/sysinfo.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "core/runtime.h"
#include "core/spin_lock.h"

namespace kivrel {

namespace {

constexpr const char* kCpuInfo = "/proc/cpuinfo";
constexpr const char* kMemInfo = "/proc/meminfo";
constexpr const char* kSelfStatus = "/proc/self/status";
constexpr uint32_t kUnknownCores = 0xffffffffu;

// The /proc files read here are a few KiB; a stack buffer keeps the readers off the heap,
// which matters when they run inside an allocation failure.
constexpr size_t kProcFileBytes = 8192;

std::string_view Blankless(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads from the start of an open file into buf; the length read, or -1.
ssize_t ReadAt0(int fd, char* buf, size_t capacity) {
  size_t got = 0;
  while (got < capacity) {
    ssize_t n = pread(fd, buf + got, capacity - got, off_t(got));
    if (n < 0) return got ? ssize_t(got) : -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

ssize_t ReadSmallFile(const char* path, char* buf, size_t capacity) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ReadAt0(fd, buf, capacity);
  ::close(fd);
  return n;
}

// The number after a label that starts a line of text ("VmRSS:   1234 kB"), if any.
bool LabelledNumber(std::string_view text, std::string_view label, uint64_t* value) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(label)) {
      std::string_view digits = Blankless(line.substr(label.size()));
      return std::from_chars(digits.data(), digits.data() + digits.size(), *value).ec == std::errc();
    }
    at = end + 1;
  }
  return false;
}

uint32_t ParseCount(const std::string& text) {
  uint32_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

std::set<std::string> ReadCpuInfoFrom(const char* path, std::string_view key) {
  std::set<std::string> values;
  std::ifstream in(path);
  if (!in) {
    KiMsgWarning("error opening %s", path);
    return values;
  }
  // A line is "name<tabs>: value". The field name is matched whole, not searched for in the
  // line: a model name that mentions "processor" would otherwise count each processor twice.
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || Blankless(std::string_view(line).substr(0, colon)) != key) continue;
    std::string value = line.substr(colon + 1);
    std::erase_if(value, [](char c) { return c == '\n' || c == '\r'; });
    const size_t start = value.find_first_not_of(" \t");
    if (start != std::string::npos) values.insert(value.substr(start));
  }
  return values;
}

std::set<std::string> ReadCpuInfo(std::string_view key) { return ReadCpuInfoFrom(kCpuInfo, key); }

uint32_t PhysicalCoresFrom(const char* cpuinfo, uint32_t packages) {
  const std::set<std::string> cores = ReadCpuInfoFrom(cpuinfo, "cpu cores");
  return cores.empty() ? 0 : ParseCount(*cores.begin()) * packages;
}

uint64_t PhysicalMemoryFrom(const char* meminfo) {
  char buf[kProcFileBytes];
  const ssize_t n = ReadSmallFile(meminfo, buf, sizeof buf);
  if (n < 0) {
    KiMsgWarning("error opening %s", meminfo);
    return 0;
  }
  uint64_t kib = 0;
  return LabelledNumber({buf, size_t(n)}, "MemTotal:", &kib) ? kib << 10 : 0;
}

uint64_t VirtualMemoryFrom(const char* status) {
  char buf[kProcFileBytes];
  const ssize_t n = ReadSmallFile(status, buf, sizeof buf);
  uint64_t kib = 0;
  return n > 0 && LabelledNumber({buf, size_t(n)}, "VmSize:", &kib) ? kib << 10 : 0;
}

int GetLogicalCPUCount() {
  static const uint32_t count = uint32_t(ReadCpuInfo("processor").size());
  if (count == 0) {
    KiMsgWarning("/proc/cpuinfo reports no \"processor\"! Upgrade your kernel");
    return 1;
  }
  return int(count);
}

namespace {

// Processors that a quota of `quota` per `period` allows, rounded up; 0 for no quota.
int QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return int(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The quota of one group's folder: "cpu.max" ("QUOTA PERIOD", or "max PERIOD" for none) in a
// unified hierarchy, "cpu.cfs_quota_us" and "cpu.cfs_period_us" (-1 for none) in the older one.
int GroupQuota(const std::string& folder) {
  long long quota = 0, period = 0;
  std::ifstream unified(folder + "/cpu.max");
  std::string first;
  if (unified >> first >> period)
    return first == "max" ? 0 : QuotaProcessors(std::atoll(first.c_str()), period);
  std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
  return q >> quota && p >> period ? QuotaProcessors(quota, period) : 0;
}

// The lowest quota of the group at `path` below `mount` and of every group above it.
int LowestQuotaUp(const std::string& mount, std::string path) {
  int lowest = 0;
  for (;;) {
    const int quota = GroupQuota(mount + path);
    if (quota > 0 && (lowest == 0 || quota < lowest)) lowest = quota;
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return lowest;
    path.resize(slash);
  }
}

}  // namespace

int CgroupCpuQuotaFrom(const std::string& root, const char* self_cgroup) {
  std::ifstream in(self_cgroup);
  std::string line;
  int lowest = 0;
  // Lines are "ID:CONTROLLERS:PATH"; the unified hierarchy has ID 0 and no controllers.
  while (std::getline(in, line)) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    std::string mount;
    if (controllers == ",," && line.compare(0, a, "0") == 0)
      mount = root;
    else if (controllers.find(",cpu,") != std::string::npos)
      mount = root + "/" + line.substr(a + 1, b - a - 1);
    else
      continue;
    std::string path = line.substr(b + 1);
    if (path == "/") path.clear();
    const int quota = LowestQuotaUp(mount, path);
    if (quota > 0 && (lowest == 0 || quota < lowest)) lowest = quota;
  }
  return lowest;
}

int GetUsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (count <= 0) count = GetLogicalCPUCount();
  const int quota = CgroupCpuQuotaFrom("/sys/fs/cgroup", "/proc/self/cgroup");
  return std::max(1, quota > 0 ? std::min(count, quota) : count);
}

int GetPhysicalPackageCount() {
  static const uint32_t count = uint32_t(ReadCpuInfo("physical id").size());
  if (count == 0) {
    KiMsgWarning("/proc/cpuinfo reports no \"physical id\"! Upgrade your kernel");
    return 1;
  }
  return int(count);
}

int GetPhysicalCoreCount() {
  static std::atomic<uint32_t> cached{kUnknownCores};
  uint32_t cores = cached.load(std::memory_order_acquire);
  if (cores != kUnknownCores) return int(cores);
  cores = PhysicalCoresFrom(kCpuInfo, uint32_t(GetPhysicalPackageCount()));
  if (cores == 0) {
    KiMsgWarning("/proc/cpuinfo reports no \"cpu cores\"! Counting one core");
    return 1;
  }
  cached.store(cores, std::memory_order_release);
  return int(cores);
}

uint64_t GetPhysicalMemory() {
  static std::atomic<uint64_t> cached{0};
  uint64_t bytes = cached.load(std::memory_order_acquire);
  if (bytes == 0) {
    bytes = PhysicalMemoryFrom(kMemInfo);
    cached.store(bytes, std::memory_order_release);
  }
  return bytes;
}

uint64_t GetVirtualMemory() { return VirtualMemoryFrom(kSelfStatus); }

bool UsedMemoryReader::open(const char* path) {
  close();
  generation_.store(0, std::memory_order_relaxed);
  last_kb_.store(0, std::memory_order_relaxed);
  reader_busy_.store(0, std::memory_order_relaxed);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  fd_.store(fd, std::memory_order_relaxed);
  status_ok_.store(fd >= 0, std::memory_order_release);
  return fd >= 0;
}

void UsedMemoryReader::close() {
  status_ok_.store(0, std::memory_order_release);
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

uint64_t UsedMemoryReader::usedBytes() {
  if (!status_ok_.load(std::memory_order_acquire)) return 0;
  const uint32_t generation = generation_.load(std::memory_order_acquire);
  if (reader_busy_.exchange(1, std::memory_order_acquire) != 0) {
    // Another thread is reading the file: its result serves this call too.
    while (reader_busy_.load(std::memory_order_acquire) != 0 &&
           generation_.load(std::memory_order_acquire) == generation)
      CpuPause();
    return last_kb_.load(std::memory_order_acquire) << 10;
  }
  // Reading from offset 0 makes the kernel produce the file afresh.
  char buf[kProcFileBytes];
  const ssize_t n = ReadAt0(fd_.load(std::memory_order_relaxed), buf, sizeof buf);
  const std::string_view text(buf, n > 0 ? size_t(n) : 0);
  uint64_t rss = 0, swap = 0;
  const bool has_swap = LabelledNumber(text, "VmSwap:", &swap);
  LabelledNumber(text, "VmRSS:", &rss);
  // Kernels that do not report swap give no usable figure at all.
  const uint64_t kib = has_swap ? rss + swap : 0;
  last_kb_.store(kib, std::memory_order_release);
  if (!has_swap) status_ok_.store(0, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  reader_busy_.store(0, std::memory_order_release);
  return kib << 10;
}

namespace {
constinit UsedMemoryReader process_status;
}  // namespace

uint64_t GetUsedMemory() { return process_status.usedBytes(); }

void InitProcessInfo() {
  GetLogicalCPUCount();
  GetPhysicalCoreCount();
  GetPhysicalPackageCount();
  GetPhysicalMemory();
  if (process_status.open(kSelfStatus)) return;
  // Without the status file no log line may ask for the memory figure.
  if (TheRuntime().active.load()) {
    KiMsgSetConsoleFlags(int(LogConsoleFlags() & ~uint32_t(KI_LOG_MEMORY)));
    KiMsgSetLogFileFlags(int(LogFileFlags() & ~uint32_t(KI_LOG_MEMORY)));
  }
  KiMsgError("can't open /proc/self/status (unix called - it wants its file handles back!)");
}

}  // namespace kivrel
