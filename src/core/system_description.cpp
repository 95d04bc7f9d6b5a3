// The machine and system lines of the log header.
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>

#include "core/log.h"
#include "core/paths.h"
#include "core/run_tool.h"
#include "core/sysinfo.h"

namespace kivrel {

namespace {

// Builds the two text lines that describe the host. The system line fills one Distribution in
// steps: etc/os-release first, a release file if that gave no name, then the lsb_release tool for
// what is still missing. The machine line formats the processor and memory figures of
// core/sysinfo. The system line and the processor name are kept in function statics, so their
// sources are read once per process.
constexpr size_t kModelNameLength = 255;
constexpr size_t kReleaseLineLength = 1024;

struct Distribution {
  std::string name;
  std::string version;
  std::string code_name;
};

bool ReadLine(std::ifstream& in, std::string* line) {
  if (!std::getline(in, *line)) return false;
  // The whole line has already been taken from the stream, so the cut drops its tail and the next
  // call starts on the next line.
  if (line->size() > kReleaseLineLength) line->resize(kReleaseLineLength);
  return true;
}

// NAME and VERSION of an os-release file.
void ReadOsRelease(const std::string& path, Distribution* d) {
  std::ifstream in(path);
  for (std::string line; in && ReadLine(in, &line);) {
    if (line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = TrimString(std::string_view(line).substr(0, eq), ' ');
    const std::string value = TrimString(std::string_view(line).substr(eq + 1), '"');
    // Keys match whole, so VERSION_ID does not pass for VERSION. When a key repeats, its last line
    // wins.
    if (key == "NAME") d->name = value;
    if (key == "VERSION") d->version = value;
  }
}

// The first line of the first release file of a known distribution, as "(debian) 12.5".
bool ReadReleaseFile(const std::string& root, Distribution* d) {
  // The suffix is the outermost loop, so every "release" file is tried before any "version" file:
  // redhat-release wins over debian_version.
  for (const char* suffix : {"release", "version"})
    for (const char* separator : {"-", "_"})
      for (const char* distro : {"redhat", "debian", "slackware", "gentoo", "arch"}) {
        std::ifstream in(root + "/etc/" + distro + separator + suffix);
        std::string line;
        // A file without a single line is passed over, but one whose first line is blank is
        // accepted and gives just "(debian)".
        if (!in || !ReadLine(in, &line)) continue;
        line = TrimString(line, ' ');
        d->name = std::string("(") + distro + ")" + (line.empty() ? "" : " ") + line;
        return true;
      }
  return false;
}

// An empty result stands for every failure: no runner, a failed run or no output.
std::string FirstToolLine(const SystemSources& sources, std::vector<std::string> argv) {
  std::vector<std::string> lines;
  if (!sources.run_tool || !sources.run_tool(argv, &lines) || lines.empty()) return {};
  return TrimString(std::string_view(lines.front()).substr(0, kReleaseLineLength), ' ');
}

}  // namespace

std::string DescribeSystem(const SystemSources& sources) {
  Distribution d;
  ReadOsRelease(sources.root + "/etc/os-release", &d);
  // A release file's line goes into the name whole, version included, so the version and code name
  // queries below are skipped after it.
  const bool release_file = d.name.empty() && ReadReleaseFile(sources.root, &d);
  if (d.name.empty()) d.name = FirstToolLine(sources, {"lsb_release", "-s", "-i"});
  if (!release_file) {
    if (d.version.empty()) d.version = FirstToolLine(sources, {"lsb_release", "-s", "-r"});
    // A version like "12 (bookworm)" already carries its code name. A plain "12" gets "
    // (bookworm)" from the tool.
    if (d.version.find('(') == std::string::npos) {
      const std::string code = FirstToolLine(sources, {"lsb_release", "-s", "-c"});
      if (!code.empty()) d.code_name = " (" + code + ")";
    }
  }
  std::string line;
  // Without a name the version is dropped too, and the line starts at the kernel.
  if (!d.name.empty()) line = d.name + (d.version.empty() ? "" : " ") + d.version + d.code_name + ", ";
  return line + sources.kernel_name + " kernel " + sources.kernel_release;
}

SystemSources HostSystemSources() {
  // The root stays empty, so paths start at "/etc/".
  SystemSources sources;
  sources.run_tool = [](const std::vector<std::string>& argv, std::vector<std::string>* lines) {
    return RunTool(argv, lines);
  };
  utsname u;
  if (uname(&u) == 0) {
    sources.kernel_name = u.sysname;
    sources.kernel_release = u.release;
  }
  return sources;
}

std::string DescribeSystem() {
  // The system does not change under a running process, and the release tool is slow to
  // start, so the line is made once.
  static const std::string line = DescribeSystem(HostSystemSources());
  return line;
}

std::string CpuModelName(const std::set<std::string>& names) {
  std::string model;
  if (names.empty()) return model;
  // The set is sorted, so the choice does not depend on the order of processors. The cut comes
  // before blanks are merged, so the result may be shorter than 255.
  const std::string_view lowest = std::string_view(*names.begin()).substr(0, kModelNameLength);
  for (char c : lowest) {
    const bool blank = c == ' ' || c == '\t';
    if (!blank)
      model += c;
    else if (model.empty() || model.back() != ' ')
      model += ' ';
  }
  return model;
}

std::string MachineLine(int packages, const std::string& model, int cores, int logical, uint64_t memory) {
  char line[512];
  // The shift turns bytes into units of 2^20: 17179869184 bytes print as 16384MB.
  std::snprintf(line, sizeof line, "%d x %s (%d cores, %d logical) with %dMB", packages, model.c_str(), cores,
                logical, int(memory >> 20));
  return line;
}

std::string DescribeMachine() {
  static const std::string model = CpuModelName(ReadCpuInfo("model name"));
  if (model.empty()) KiMsgWarning("/proc/cpuinfo reports no \"model name\"! Upgrade your kernel");
  return MachineLine(GetPhysicalPackageCount(), model, GetPhysicalCoreCount(), GetLogicalCPUCount(),
                     GetPhysicalMemory());
}

}  // namespace kivrel
