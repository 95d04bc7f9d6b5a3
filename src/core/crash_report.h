// The pieces of the crash handler: the signal table, the symbolised backtrace and the
// report. Only the handler and its tests use them.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivrel {

struct SignalDetail {
  int code;
  const char* text;
};

struct SignalRow {
  int signal;
  const char* name;
  const char* text;
  const SignalDetail* details;
  int detail_count;
};

// The row of a signal, or null for a signal the handler does not know.
const SignalRow* FindSignalRow(int signal);
// The detail text of a signal code, or null.
const char* SignalDetailText(const SignalRow& row, int code);

// The nine handled signals in the order they are installed and restored.
constexpr int kHandledSignals[] = {SIGHUP, SIGINT,  SIGSEGV, SIGBUS, SIGFPE,
                                   SIGILL, SIGABRT, SIGQUIT, SIGTERM};
constexpr int kHandledSignalCount = int(sizeof kHandledSignals / sizeof kHandledSignals[0]);

// Reinstalls the actions that InstallCrashHandler saved, in the order they were saved.
void RestoreSignalHandlers();

constexpr int kMaxCrashFrames = 100;

// One entry of the backtrace. Texts are fixed buffers so that a report needs no allocation
// to hold them; `parameters` points into `function` (what stood between its parentheses).
struct CrashFrame {
  char module[256];
  char function[1024];
  const char* parameters;
  char source_file[512];
  char source_line[32];
  uintptr_t module_base;
  uintptr_t symbol_address;
  uintptr_t frame_address;
};

// Column widths of the backtrace, the widest over all frames.
struct FrameWidths {
  int module = 0;
  int function = 0;
  int parameters = 0;
  int function_with_parameters = 0;
  int source_file = 0;
  int source_line = 0;
};

// Fills one frame per address: module and symbol from the dynamic loader, source file, line
// and missing function names from addr2line. Addresses are return addresses, looked up one
// byte back inside their call, except `interrupted`, the instruction the signal stopped.
void SymbolizeBacktrace(CrashFrame* frames, FrameWidths* widths, void* const* addresses, int count,
                        uintptr_t interrupted);

// Runs `command` with the addresses appended as 0x-hexadecimal arguments and collects its
// output lines, each cut to 2047 characters. A command that cannot start yields no lines.
void RunAddr2line(const std::vector<std::string>& command, const std::vector<uintptr_t>& addresses,
                  std::vector<std::string>* lines);

// The state of the crash that a report describes.
struct CrashInfo {
  int signal;
  int code;            // si_code of the signal information
  uintptr_t ip;        // instruction pointer of the interrupted context, 0 if none
  void* const* stack;  // return addresses taken by the handler
  int depth;
};

// Writes the crash report to the standard error stream.
void PrintCrashReport(const CrashInfo& crash);

}  // namespace kivrel
