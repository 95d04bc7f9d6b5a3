// The crash report: what crashed and where, a likely culprit, the signal, the symbolised
// backtrace, the modules it passes through and the process's memory figures.
#include "core/crash_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/crash.h"
#include "core/runtime.h"
#include "core/scheduler.h"
#include "core/sysinfo.h"
#include "core/version.h"
#include "core/write_all.h"

namespace kivrel {
namespace {

// Turns the record of one crash into text on the standard error stream. PrintCrashReport first has
// the raw stack symbolised into a static array of frames, then bundles crash, frames, column
// widths, the index of the faulting frame and the writer into one Report. The Write functions take
// that Report in the order their sections appear, so symbolising must be finished before the first
// of them runs. They share a single ReportWriter, which collects the text and passes it on when
// its buffer fills and when it is destroyed.
constexpr const char* kRed = "\033[1;31m";
constexpr const char* kGreen = "\033[1;32m";
constexpr const char* kYellow = "\033[1;33m";
constexpr const char* kBlue = "\033[1;34m";
constexpr const char* kReset = "\033[0;00m";

// Where a crash usually comes from when the faulting function's name holds the pattern.
constexpr struct {
  // Matched as a substring of the function name, and the first row that matches wins.
  const char* pattern;
  const char* label;
} kSuspects[] = {
    {"TextureSystemImpl::", "Texture System"},
    {"ImageCacheImpl::", "Texture System"},
    {"OpenImageIO", "OpenImageIO"},
    {"Displace", "Displacement"},
    {"operator new", "Out of memory"},
    {"operator new[]", "Out of memory"},
    {"malloc", "Out of memory"},
};

// Report text goes straight to descriptor 2 through its own buffer, so that no stdio lock,
// which the crashing thread may hold, stands in the way.
class ReportWriter {
 public:
  explicit ReportWriter(bool colour) : colour_(colour) {}
  // Sends the last partly filled buffer; without it the end of the report would be lost.
  ~ReportWriter() { flush(); }

  // Copies in pieces, so a text may be longer than the buffer. With 4000 of the 4096 bytes used, a
  // text of 200 bytes puts in 96, flushes, then puts in the other 104.
  void text(std::string_view s) {
    while (!s.empty()) {
      if (used_ == sizeof buffer_) flush();
      const size_t n = std::min(s.size(), sizeof buffer_ - used_);
      memcpy(buffer_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }
  // The attribute counts the hidden object as argument 1, so the format is argument 2.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
  }
  // Text in a colour, which only a terminal gets.
  void paint(const char* colour, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    startColour(colour);
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
    endColour();
  }
  void startColour(const char* colour) {
    if (colour_) text(colour);
  }
  void endColour() {
    if (colour_) text(kReset);
  }
  void flush() {
    (void)WriteAll(STDERR_FILENO, buffer_, used_);
    // The buffer is emptied even when the write failed. The text is then dropped, but the loop in
    // text() still finds room and ends.
    used_ = 0;
  }

 private:
  // Each call yields at most 2047 characters. vsnprintf returns the length that the whole text
  // would have had, so the length is capped before the view is made; a negative result writes
  // nothing.
  void vformat(const char* fmt, va_list args) {
    char line[2048];
    const int n = vsnprintf(line, sizeof line, fmt, args);
    if (n > 0) text(std::string_view(line, std::min(size_t(n), sizeof line - 1)));
  }

  char buffer_[4096];
  size_t used_ = 0;
  bool colour_;
};

// Owns nothing: what it refers to lives in PrintCrashReport. `frames` must hold at least
// crash.depth filled entries, since the loops below run to that depth.
struct Report {
  const CrashInfo& crash;
  const CrashFrame* frames;
  const FrameWidths& widths;
  int faulting;  // index of the faulting frame, or -1
  ReportWriter& out;
};

unsigned long long Hex(uintptr_t value) { return static_cast<unsigned long long>(value); }

// Index -1 gives an empty name, so callers need no check of their own when no frame is at fault.
std::string_view FunctionName(const Report& r, int i) { return i >= 0 ? r.frames[i].function : ""; }

int FaultingFrame(const CrashInfo& crash) {
  // An instruction pointer of 0 means that none is known, and the test keeps it from matching a
  // null stack entry.
  for (int i = 0; crash.ip != 0 && i < crash.depth; ++i)
    if (reinterpret_cast<uintptr_t>(crash.stack[i]) == crash.ip) return i;
  return -1;
}

// abort() sits among the callers of the frame that raised the signal.
bool FailedAssertion(const Report& r) {
  // Frames before the faulting one are passed over. With frame 3 at fault and a depth of 10,
  // frames 3 to 9 are searched; with none at fault, the whole stack is.
  for (int i = std::max(r.faulting, 0); i < r.crash.depth; ++i)
    if (FunctionName(r, i) == "abort") return true;
  return false;
}

// Compares whole names over the entire stack, unlike the suspect search, which looks for
// substrings in the faulting frame alone.
bool OutOfMemory(const Report& r) {
  for (int i = 0; i < r.crash.depth; ++i) {
    const std::string_view name = FunctionName(r, i);
    if (name == "operator new" || name == "operator new[]" || name == "malloc") return true;
  }
  return false;
}

// Falls back from function name to module and address, then to the bare address. Each form ends in
// a space, because the time or pixel follows on the same line.
void WriteFaultingPlace(const Report& r) {
  if (r.faulting < 0) return;
  const CrashFrame& f = r.frames[r.faulting];
  if (f.function[0] != '\0') {
    r.out.text("in ");
    r.out.paint(kYellow, "%s", f.function);
    r.out.text(" ");
  } else if (f.module[0] != '\0') {
    r.out.text("in ");
    r.out.paint(kGreen, "%s", f.module);
    r.out.format(" (0x%016llx) ", Hex(f.frame_address));
  } else if (f.frame_address != 0) {
    r.out.format("in 0x%016llx ", Hex(f.frame_address));
  }
}

void WriteHeadline(const Report& r) {
  r.out.text("* ");
  r.out.paint(kRed, "%s", FailedAssertion(r) ? "FAILED ASSERTION" : "CRASHED");
  r.out.text(" ");
  WriteFaultingPlace(r);

  const Runtime& rt = TheRuntime();
  char time[32] = "";
  if (rt.active.load(std::memory_order_acquire)) {
    const uint64_t seconds = (WallClockMicros() - rt.start_time) / 1000000u;
    // 3725 seconds give 01:02:05. Hours do not wrap at 24.
    snprintf(time, sizeof time, "%02d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60),
             int(seconds % 60));
  }
  char pixel[48] = "";
  const int worker = CurrentWorkerIndex();
  // The range test must come first, since WorkerPixelRecord takes only valid slots. The
  // `rendering` test keeps out coordinates left from an earlier bucket.
  if (worker >= 0 && worker < kMaxWorkers && WorkerPixelRecord(worker).rendering.load()) {
    const WorkerPixel& record = WorkerPixelRecord(worker);
    snprintf(pixel, sizeof pixel, "pixel (%d, %d)", int(record.x.load()), int(record.y.load()));
  }
  // With both parts this ends as "at 01:02:05, pixel (12, 40)"; with neither, only the line break
  // is written.
  r.out.format("%s%s%s%s\n", time[0] || pixel[0] ? "at " : "", time, time[0] && pixel[0] ? ", " : "", pixel);
}

void WriteCulprits(const Report& r) {
  if (OutOfMemory(r)) {
    r.out.text("* ");
    r.out.paint(kRed, "Ran out of memory: using %0.2f GB (physical mem = %0.2f GB)",
                double(GetUsedMemory()) / 1e9, double(GetPhysicalMemory()) / double(1ull << 30));
    r.out.text("\n");
  }
  const std::string_view name = FunctionName(r, r.faulting);
  for (const auto& suspect : kSuspects) {
    if (name.find(suspect.pattern) == std::string_view::npos) continue;
    r.out.text("*   --> Suspect ");
    r.out.paint(kRed, "%s", suspect.label);
    r.out.text("\n");
    break;
  }
}

void WriteSignal(const Report& r) {
  r.out.text("* signal caught: ");
  if (const SignalRow* row = FindSignalRow(r.crash.signal)) {
    r.out.format("%s -- %s", row->name, row->text);
    // The detail is left out for codes that the signal's table does not list.
    if (const char* detail = SignalDetailText(*row, r.crash.code)) r.out.format(" (%s)", detail);
  }
  r.out.text("\n");
}

void WriteFrame(const Report& r, int i) {
  const CrashFrame& f = r.frames[i];
  const bool faulting = i == r.faulting;
  r.out.format("%s%2d ", faulting ? ">>" : "* ", i);
  // No endColour follows: the reset after the module name ends the red, so the address and the
  // opening bracket are both in it.
  if (faulting) r.out.startColour(kRed);
  r.out.format("0x%016llx [", Hex(f.frame_address));
  r.out.paint(kGreen, "%-*s", r.widths.module, f.module);
  r.out.text("] ");
  r.out.paint(kYellow, "%s", f.function);
  // Counts visible characters only, never colour codes, so that the padding is the same with and
  // without colour.
  int width = int(strlen(f.function));
  if (f.parameters) {
    r.out.format("(%s)", f.parameters);
    width += int(strlen(f.parameters)) + 2;
  }
  // Pads to one column past the widest function. If that is 30, "foo(int)" takes 8 and gets 23
  // spaces.
  r.out.format("%*s", std::max(1, r.widths.function_with_parameters + 1 - width), "");
  if (f.source_file[0] != '\0' || f.source_line[0] != '\0') {
    r.out.text("[");
    r.out.paint(kBlue, "%-*s", r.widths.source_file, f.source_file);
    r.out.text(":");
    r.out.paint(kBlue, "%*s", r.widths.source_line, f.source_line);
    r.out.text("]");
  }
  r.out.text("\n");
}

void WriteBacktrace(const Report& r) {
  if (r.crash.depth <= 0) return;
  r.out.text("*\n* backtrace:\n");
  for (int i = 0; i < r.crash.depth; ++i) WriteFrame(r, i);
  r.out.text("*\n* loaded modules:\n");
  for (int i = 0; i < r.crash.depth; ++i) {
    const CrashFrame& f = r.frames[i];
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j) seen = r.frames[j].module_base == f.module_base;
    // Lists each module once, at its first frame, and skips frames that the loader could not
    // place.
    if (seen || (f.module_base == 0 && f.module[0] == '\0')) continue;
    r.out.format("*    0x%016llx  ", Hex(f.module_base));
    r.out.paint(kGreen, "%s", f.module);
    r.out.text("\n");
  }
}

// Reads a small /proc file whole; false when it does not open.
bool ReadProcFile(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  // A read may return less than was asked for, so it repeats until the end of the file or until
  // one byte is left for the terminator.
  for (ssize_t n; used + 1 < size && (n = read(fd, text + used, size - 1 - used)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    used += size_t(n);
  }
  text[used] = '\0';
  close(fd);
  return true;
}

void WriteMemory(const Report& r) {
  const int pid = int(getpid());
  char path[64], text[4096];
  // Figures that cannot be read stay 0 in the final line, after their error message.
  unsigned long faults = 0, size = 0, resident = 0;
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (!ReadProcFile(path, text, sizeof text))
    r.out.format("error!  could not open: %s\n", path);
  else if (sscanf(text, "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %lu", &faults) != 1)
    r.out.text("problem reading page-fault statistics!\n");
  snprintf(path, sizeof path, "/proc/%d/statm", pid);
  if (!ReadProcFile(path, text, sizeof text))
    r.out.format("error!  could not open: %s\n", path);
  else if (sscanf(text, "%lu %lu", &size, &resident) != 2)
    r.out.text("problem reading memory statistics!\n");
  // statm counts in pages: 25600 pages of 4096 bytes are 100 MB.
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  r.out.format("*\n* memory: VM %lu MB, RSS %lu MB, %lu page faults\n", (size * page) >> 20,
               (resident * page) >> 20, faults);
}

}  // namespace

void PrintCrashReport(const CrashInfo& crash) {
  // Reports are serialised by the handler's critical section, and a crash inside one ends
  // the process, so one set of records serves; it keeps a crashing thread's stack small.
  static CrashFrame frames[kMaxCrashFrames];
  FrameWidths widths;
  const int depth = std::min(crash.depth, kMaxCrashFrames);
  SymbolizeBacktrace(frames, &widths, crash.stack, depth, crash.ip);

  ReportWriter out(isatty(STDERR_FILENO) == 1);
  // The copy carries the capped depth, so no section reads past the end of `frames`.
  CrashInfo shown = crash;
  shown.depth = depth;
  const Report report{shown, frames, widths, FaultingFrame(shown), out};
  out.text("\n****\n");
  out.format("* %s\n", VersionBanner());
  WriteHeadline(report);
  WriteCulprits(report);
  WriteSignal(report);
  WriteBacktrace(report);
  WriteMemory(report);
  out.text("****\n");
}

}  // namespace kivrel
