// Machine and process figures read from /proc, and the descriptions in the log header.
//
// The machine figures are read once and cached (the load-time initialiser reads them before
// any session). The readers behind them take a file name, so that tests can hand them
// fixture files of the same form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivrel {

int GetLogicalCPUCount();       // distinct "processor" values of /proc/cpuinfo; 1 when none
int GetPhysicalPackageCount();  // distinct "physical id" values; 1 when none
int GetPhysicalCoreCount();     // "cpu cores" times the package count; 1 when unknown
uint64_t GetPhysicalMemory();   // "MemTotal" of /proc/meminfo in bytes; 0 when unreadable
uint64_t GetUsedMemory();       // resident plus swapped bytes of the process
uint64_t GetVirtualMemory();    // virtual size of the process in bytes; 0 when unreadable

// The processors the process may run on, as the default thread count and automatic pinning
// count them: those of the calling thread's affinity mask, or fewer where a CPU quota of the
// process's control group (or of a group above it) allows less, the quota rounded up; at least
// 1. Read at every call, since a scheduler may move a process between renders.
int GetUsableProcessorCount();
// The lowest CPU quota, in processors rounded up, of the control group that the process's
// `self_cgroup` file names and of the groups above it, in the hierarchy mounted at `root`
// (unified, or the CPU controller's); 0 when none has a quota.
int CgroupCpuQuotaFrom(const std::string& root, const char* self_cgroup);

// The machine and system lines of the log header.
std::string DescribeMachine();
std::string DescribeSystem();

// Caches the machine figures and opens /proc/self/status for the used-memory query, for the
// life of the process. Run once, at load.
void InitProcessInfo();

// The distinct values, sorted, of the lines of /proc/cpuinfo whose field name is key.
std::set<std::string> ReadCpuInfo(std::string_view key);
std::set<std::string> ReadCpuInfoFrom(const char* path, std::string_view key);
// "cpu cores" of a cpuinfo file times packages; 0 when the file gives no core count.
uint32_t PhysicalCoresFrom(const char* cpuinfo, uint32_t packages);
// "MemTotal" of a meminfo file in bytes; 0 when the file or the line is missing.
uint64_t PhysicalMemoryFrom(const char* meminfo);
// "VmSize" of a process status file in bytes; 0 when the file or the line is missing.
uint64_t VirtualMemoryFrom(const char* status);

// Reads resident plus swapped memory from a status file that stays open. One thread reads at
// a time; a thread that finds a read in progress takes that read's result instead. A file
// without a "VmSwap" line makes the reader unusable: it gives 0 from then on.
class UsedMemoryReader {
 public:
  constexpr UsedMemoryReader() = default;
  UsedMemoryReader(const UsedMemoryReader&) = delete;
  UsedMemoryReader& operator=(const UsedMemoryReader&) = delete;

  // Resets the reader and opens the file; false when it cannot be opened.
  bool open(const char* path);
  // The process's reader stays open until the process ends; others close when done.
  void close();
  uint64_t usedBytes();

 private:
  std::atomic<int> fd_{-1};
  std::atomic<uint8_t> status_ok_{0};
  std::atomic<uint32_t> reader_busy_{0};
  std::atomic<uint32_t> generation_{0};  // completed reads
  std::atomic<uint64_t> last_kb_{0};
};

// Where the system line comes from: the root folder above etc/, a way to run a tool from an
// argument vector, and the kernel's name and release.
struct SystemSources {
  using ToolRunner =
      std::function<bool(const std::vector<std::string>& argv, std::vector<std::string>* lines)>;
  std::string root;
  ToolRunner run_tool;
  std::string kernel_name;
  std::string kernel_release;
};
SystemSources HostSystemSources();
std::string DescribeSystem(const SystemSources& sources);

// The machine line's processor name: the lowest of the names, cut to 255 characters, with
// runs of blanks made one blank; empty when there is none.
std::string CpuModelName(const std::set<std::string>& names);
std::string MachineLine(int packages, const std::string& model, int cores, int logical, uint64_t memory);

}  // namespace kivrel
