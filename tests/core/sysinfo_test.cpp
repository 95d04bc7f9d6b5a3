// Machine and process figures read from fixture files of the /proc formats, and the system
// line from fixture root folders.
#include "core/sysinfo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kivrel {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder that plays the part of the root, where it writes small files
// in the formats of /proc, /etc and the control groups. The readers take a path or a root, so the
// same code that reads the real machine can be checked against known figures. The release tool is
// replaced by a table of answers that also records the questions. Tests that do use the real
// machine check only bounds, fixed words or an affinity mask that they set themselves.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("ki_sysinfo_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "etc");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = root_ / name;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the path is returned. Truncating rewrites the same file rather than replacing it, so a
    // reader that holds it open sees the new text.
    std::ofstream(path, std::ios::trunc) << text;
    return path.string();
  }
  fs::path root_;
};

// 16 logical processors on two packages of 8 cores; one model name mentions "processor".
std::string CpuInfo() {
  std::string text;
  for (int p = 0; p < 16; ++p) {
    text += "processor\t: " + std::to_string(p) + "\n";
    text += "vendor_id\t: GenuineIntel\n";
    // The two packages differ in their blanks and in the last word, which gives two distinct model
    // names.
    text += p < 8 ? "model name\t: Intel(R) Xeon(R)   CPU\tE5 processor\n"
                  : "model name\t: Intel(R) Xeon(R) CPU E5\n";
    text += "physical id\t: " + std::to_string(p / 8) + "\n";
    text += "cpu cores\t: 8\n";
    // A value of more than 2000 characters that ends in a field name: neither its length nor that
    // word may produce an extra processor entry.
    text += "flags\t\t: fpu " + std::string(2000, 'x') + " processor\n";
    text += "Processor\t: ARMv7 rev 10 (v7l)\n";
    text += "a line without a colon mentioning processor\n\n";
  }
  return text;
}

TEST_F(Fixture, CpuInfoMatchesWholeFieldNames) {
  const std::string path = write("cpuinfo", CpuInfo());
  // The result is a set, so repeated values collapse: 16 different processor numbers remain 16,
  // while the 16 physical ids come down to 0 and 1.
  EXPECT_EQ(ReadCpuInfoFrom(path.c_str(), "processor").size(), 16u);
  EXPECT_EQ(ReadCpuInfoFrom(path.c_str(), "physical id"), (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(ReadCpuInfoFrom(path.c_str(), "model name").size(), 2u);
  EXPECT_EQ(ReadCpuInfoFrom(path.c_str(), "Processor"), (std::set<std::string>{"ARMv7 rev 10 (v7l)"}));
  // 8 cores per package times the 2 packages passed in. Without a "cpu cores" line, as in the last
  // check of this test, the answer is 0.
  EXPECT_EQ(PhysicalCoresFrom(path.c_str(), 2), 16u);
  EXPECT_TRUE(ReadCpuInfoFrom((root_ / "missing").c_str(), "processor").empty());
  EXPECT_EQ(PhysicalCoresFrom(write("nocores", "processor : 0\n").c_str(), 1), 0u);
}

TEST(SysInfoTest, CpuModelNameIsTheLowestWithBlanksJoined) {
  // The two names first differ after "Xeon(R) ", where one has another blank and the other a C.
  // The blank sorts lower, so the name ending in "processor" wins, and its runs of blanks and its
  // tab are then joined.
  EXPECT_EQ(CpuModelName({"Intel(R) Xeon(R)   CPU\tE5 processor", "Intel(R) Xeon(R) CPU E5"}),
            "Intel(R) Xeon(R) CPU E5 processor");
  EXPECT_EQ(CpuModelName({}), "");
  EXPECT_EQ(CpuModelName({std::string(300, 'm')}).size(), 255u);
  // The bytes are 16316412 kB, which is 4 kB short of 15934 MB; the division cuts, so 15933 is
  // printed.
  EXPECT_EQ(MachineLine(2, "AMD EPYC", 16, 32, 16708005888ull),
            "2 x AMD EPYC (16 cores, 32 logical) with 15933MB");
}

TEST_F(Fixture, MemoryFiguresFromFixtureFiles) {
  const std::string meminfo = write("meminfo", "MemTotal:       16316412 kB\nMemFree:         1234 kB\n");
  // The file counts in kB of 1024 bytes: 16316412 * 1024 = 16708005888.
  EXPECT_EQ(PhysicalMemoryFrom(meminfo.c_str()), 16708005888ull);
  EXPECT_EQ(PhysicalMemoryFrom(write("nomem", "MemFree: 1 kB\n").c_str()), 0u);
  EXPECT_EQ(PhysicalMemoryFrom((root_ / "missing").c_str()), 0u);

  const std::string status =
      write("status", "Name:\tx\nVmPeak:\t  9 kB\nVmSize:\t    3896 kB\nVmRSS:\t 1936 kB\n");
  // VmPeak stands ahead of VmSize with another figure, so taking the first Vm line would give 9
  // kB.
  EXPECT_EQ(VirtualMemoryFrom(status.c_str()), 3896ull << 10);
  EXPECT_EQ(VirtualMemoryFrom((root_ / "missing").c_str()), 0u);
}

TEST_F(Fixture, UsedMemoryIsResidentPlusSwap) {
  const std::string status = write("status", "VmSize:\t 9000 kB\nVmRSS:\t 1936 kB\nVmSwap:\t  64 kB\n");
  UsedMemoryReader reader;
  ASSERT_TRUE(reader.open(status.c_str()));
  // 1936 + 64 = 2000 kB, shifted by 10 to bytes. VmSize is in the file as well and must not be
  // added.
  EXPECT_EQ(reader.usedBytes(), 2000ull << 10);
  // The stream stays open and each read sees the file afresh.
  write("status", "VmRSS:\t 4000 kB\nVmSwap:\t  96 kB\n");
  EXPECT_EQ(reader.usedBytes(), 4096ull << 10);
  reader.close();
  EXPECT_FALSE(reader.open((root_ / "missing").c_str()));
  EXPECT_EQ(reader.usedBytes(), 0u);
}

TEST_F(Fixture, UsedMemoryWithoutSwapLineIsZeroFromThenOn) {
  const std::string status = write("status", "VmRSS:\t 1936 kB\n");
  UsedMemoryReader reader;
  ASSERT_TRUE(reader.open(status.c_str()));
  EXPECT_EQ(reader.usedBytes(), 0u);
  // Now both lines are present and the sum would be 1936 kB, so the 0 below shows that the earlier
  // failed read still holds for this open reader.
  write("status", "VmRSS:\t 1936 kB\nVmSwap:\t 0 kB\n");
  EXPECT_EQ(reader.usedBytes(), 0u);
  reader.close();
}

TEST(SysInfoTest, ProcessFiguresOfThisProcess) {
  EXPECT_GE(GetLogicalCPUCount(), 1);
  EXPECT_GE(GetPhysicalCoreCount(), 1);
  EXPECT_GE(GetPhysicalPackageCount(), 1);
  EXPECT_GT(GetPhysicalMemory(), 0u);
  // Real figures vary, so only their relation is tested: resident and swapped pages are part of
  // the address space, and the virtual size cannot be the smaller one.
  const uint64_t used = GetUsedMemory(), virtual_size = GetVirtualMemory();
  EXPECT_GT(used, 0u);
  EXPECT_GE(virtual_size, used);
}

// A tool runner that answers from a table and records what it was asked.
struct FakeTools {
  std::vector<std::pair<std::vector<std::string>, std::string>> answers;
  std::vector<std::vector<std::string>> asked;
  SystemSources sources(const std::string& root) {
    SystemSources s;
    s.root = root;
    s.kernel_name = "Linux";
    s.kernel_release = "6.1.0-test";
    // The lambda keeps a pointer to this object, so the FakeTools must outlive the sources made
    // from it.
    s.run_tool = [this](const std::vector<std::string>& argv, std::vector<std::string>* lines) {
      // Recorded before the search, so questions that get no answer are listed too.
      asked.push_back(argv);
      for (const auto& [args, line] : answers)
        if (args == argv) {
          lines->push_back(line);
          return true;
        }
      return false;
    };
    return s;
  }
};

const std::vector<std::string> kId = {"lsb_release", "-s", "-i"};
const std::vector<std::string> kRelease = {"lsb_release", "-s", "-r"};
const std::vector<std::string> kCode = {"lsb_release", "-s", "-c"};

TEST_F(Fixture, SystemLineFromOsRelease) {
  write("etc/os-release",
        "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n#NAME=\"commented\"\n");
  // The 12.5 must not show in the result: os-release already describes the system, so neither this
  // file nor the tool is needed.
  write("etc/debian_version", "12.5\n");
  FakeTools tools;
  EXPECT_EQ(DescribeSystem(tools.sources(root_.string())),
            "Debian GNU/Linux 12 (bookworm), Linux kernel 6.1.0-test");
  EXPECT_TRUE(tools.asked.empty());
}

TEST_F(Fixture, SystemLineAsksTheReleaseToolForWhatIsMissing) {
  write("etc/os-release", "NAME=\"Arch Linux\"\nID=arch\n");
  FakeTools tools;
  // The blanks around both answers have to be trimmed. The distributor is not asked for, since
  // NAME supplies it; only the release and the code name are.
  tools.answers = {{kRelease, "rolling  "}, {kCode, " n/a"}};
  EXPECT_EQ(DescribeSystem(tools.sources(root_.string())),
            "Arch Linux rolling (n/a), Linux kernel 6.1.0-test");
  EXPECT_EQ(tools.asked, (std::vector<std::vector<std::string>>{kRelease, kCode}));
}

TEST_F(Fixture, SystemLineFromTheFirstReleaseFile) {
  // Both files exist, but the gentoo one is expected to win. Its leading blanks go, and the
  // system's name is put in front in parentheses.
  write("etc/redhat_version", "8.1\n");
  write("etc/gentoo-release", "  Gentoo Base System release 2.14\n");
  FakeTools tools;
  EXPECT_EQ(DescribeSystem(tools.sources(root_.string())),
            "(gentoo) Gentoo Base System release 2.14, Linux kernel 6.1.0-test");
  EXPECT_TRUE(tools.asked.empty());

  // An empty file yields no line and does not end the search; an empty line does.
  fs::remove(root_ / "etc/gentoo-release");
  fs::remove(root_ / "etc/redhat_version");
  write("etc/debian_version", "");
  write("etc/slackware_version", "\n");
  EXPECT_EQ(DescribeSystem(tools.sources(root_.string())), "(slackware), Linux kernel 6.1.0-test");
}

TEST_F(Fixture, SystemLineWithoutAnyDescription) {
  FakeTools tools;
  EXPECT_EQ(DescribeSystem(tools.sources(root_.string())), "Linux kernel 6.1.0-test");
  // Checked before the second call, because asked keeps growing. Each of the three questions is
  // put even though the ones before it failed.
  EXPECT_EQ(tools.asked, (std::vector<std::vector<std::string>>{kId, kRelease, kCode}));

  tools.answers = {{kId, "Ubuntu"}, {kRelease, "22.04"}, {kCode, "jammy"}};
  EXPECT_EQ(DescribeSystem(tools.sources(root_.string())), "Ubuntu 22.04 (jammy), Linux kernel 6.1.0-test");
}

TEST(SysInfoTest, HostDescriptions) {
  EXPECT_NE(DescribeMachine().find(" logical) with "), std::string::npos);
  EXPECT_NE(DescribeSystem().find(" kernel "), std::string::npos);
}

// The CPU quota of the process's control group and of those above it, the lowest counting, in
// a unified hierarchy and in the older one with the CPU controller mounted by its names.
TEST_F(Fixture, CgroupCpuQuotas) {
  // The expected count is quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and 50000
  // / 100000 gives 1. A quota of "max" or -1 sets no limit and gives 0 if no group above has one.
  // With 8 on the parent and 4 on the job, the lower 4 counts.
  const struct {
    const char* self;
    std::vector<std::pair<std::string, std::string>> files;
    int expected;
  } kCases[] = {
      {"0::/job\n", {{"job/cpu.max", "max 100000\n"}}, 0},
      {"0::/job\n", {{"job/cpu.max", "200000 100000\n"}}, 2},
      {"0::/job\n", {{"job/cpu.max", "150000 100000\n"}}, 2},
      {"0::/farm/job\n", {{"farm/cpu.max", "300000 100000\n"}, {"farm/job/cpu.max", "max 100000\n"}}, 3},
      {"0::/farm/job\n", {{"farm/cpu.max", "800000 100000\n"}, {"farm/job/cpu.max", "400000 100000\n"}}, 4},
      {"0::/\n", {{"cpu.max", "max 100000\n"}}, 0},
      {"4:cpu,cpuacct:/job\n1:memory:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       1},
      {"4:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       0},
      {"", {}, 0},
  };
  int i = 0;
  for (const auto& c : kCases) {
    // Each case has a hierarchy of its own, so quota files of an earlier case cannot leak into
    // this one.
    const fs::path base = root_ / ("cgroup" + std::to_string(i++));
    for (const auto& [name, text] : c.files) {
      fs::create_directories((base / name).parent_path());
      std::ofstream(base / name) << text;
    }
    const std::string self = write("self_cgroup" + std::to_string(i), c.self);
    EXPECT_EQ(CgroupCpuQuotaFrom(base.string(), self.c_str()), c.expected) << c.self;
  }
}

// The usable count follows the calling thread's affinity mask, as a job started under taskset
// has it.
TEST(UsableProcessors, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one processor only";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two processors out of the saved mask, since a processor outside it may not be
  // open to this thread.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++taken;
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof two, &two), 0);
  const int usable = GetUsableProcessorCount();
  // Restored before the expectation, so that the tests that follow on this thread get the full
  // mask back whatever the outcome.
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  // The test may itself run under a real quota, which can lower the count below the 2 of the mask.
  const int quota = CgroupCpuQuotaFrom("/sys/fs/cgroup", "/proc/self/cgroup");
  EXPECT_EQ(usable, quota > 0 ? std::min(2, quota) : 2);
}

}  // namespace
}  // namespace kivrel
