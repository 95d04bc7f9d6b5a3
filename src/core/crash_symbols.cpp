// Symbolises the backtrace of a crash report: the dynamic loader names the object and the
// exported symbol of each address, addr2line the source line and the names it does not know.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "core/crash_report.h"
#include "core/run_tool.h"

namespace kivrel {
namespace {

constexpr size_t kMaxToolLine = 2047;

template <size_t N>
void CopyText(char (&out)[N], std::string_view text) {
  const size_t n = std::min(N - 1, text.size());
  text.copy(out, n);
  out[n] = '\0';
}

// The frames that lie in one loaded object, and how addr2line finds them in its file.
struct ModuleFrames {
  std::string tool_path;    // the file addr2line reads
  uintptr_t load_bias = 0;  // run-time minus file addresses
  std::vector<int> frames;
  bool needs_names = false;
};

// The main program's link-map entry has an empty name and its dladdr file name is whatever
// the host was started as; its own /proc link names the file wherever the process stands.
std::string ToolPath(const Dl_info& info, const link_map* map) {
  if (map && map->l_name[0] == '\0') return "/proc/" + std::to_string(getpid()) + "/exe";
  return info.dli_fname ? info.dli_fname : "";
}

std::string_view ModuleName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return name.empty() ? std::string_view(program_invocation_short_name) : name;
}

// Addresses as addr2line sees them in the object's file.
std::vector<uintptr_t> FileAddresses(const ModuleFrames& module, const CrashFrame* frames) {
  std::vector<uintptr_t> addresses;
  for (int i : module.frames) {
    addresses.push_back(frames[i].frame_address - module.load_bias);
    addresses.push_back(frames[i].symbol_address - module.load_bias);
  }
  return addresses;
}

bool IsAddressLine(std::string_view line) {
  return line.size() > 2 && line.substr(0, 2) == "0x" &&
         line.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

// addr2line runs with -a, so each address opens its own block of lines however many inlined
// frames follow it.
std::vector<std::vector<std::string>> BlocksByAddress(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> blocks;
  for (const std::string& line : lines) {
    if (IsAddressLine(line))
      blocks.emplace_back();
    else if (!blocks.empty())
      blocks.back().push_back(line);
  }
  return blocks;
}

std::string_view FirstLine(const std::vector<std::vector<std::string>>& blocks, size_t block) {
  if (block >= blocks.size() || blocks[block].empty()) return {};
  return blocks[block].front();
}

// "file:line", the line perhaps followed by a remark such as "(discriminator 2)".
void SetSourceLine(CrashFrame* frame, std::string_view first, std::string_view second) {
  std::string_view text = first;
  if (text.find(':') == std::string_view::npos || text.starts_with('?')) text = second;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.starts_with('?')) return;
  std::string_view line = text.substr(colon + 1);
  line = line.substr(0, line.find_first_of(" )"));
  if (line == "?") line = {};
  CopyText(frame->source_file, text.substr(0, colon));
  CopyText(frame->source_line, line);
}

// Splits "name(parameters) const" at the parameter list: the last balanced pair of
// parentheses, so that "(anonymous namespace)::" and "operator()" stay in the name.
void SetFunction(CrashFrame* frame, std::string_view text) {
  frame->parameters = nullptr;
  if (text.starts_with('?')) text = {};
  const size_t close = text.rfind(')');
  size_t open = std::string_view::npos;
  for (size_t i = close, depth = 0; close != std::string_view::npos && i-- > 0;) {
    if (text[i] == ')') ++depth;
    if (text[i] == '(' && depth-- == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) {
    CopyText(frame->function, text);
    return;
  }
  std::string_view name = text.substr(0, std::min(open, sizeof frame->function / 2 - 1));
  std::string_view params = text.substr(open + 1, close - open - 1);
  params = params.substr(0, sizeof frame->function - name.size() - 2);
  name.copy(frame->function, name.size());
  frame->function[name.size()] = '\0';
  char* out = frame->function + name.size() + 1;
  params.copy(out, params.size());
  out[params.size()] = '\0';
  frame->parameters = out;
}

void SetDemangledFunction(CrashFrame* frame, const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  SetFunction(frame, status == 0 && demangled ? demangled : symbol);
  free(demangled);
}

// Asks the loader about each address and groups the frames by the object that holds them.
std::map<std::string, ModuleFrames> LocateFrames(CrashFrame* frames, void* const* addresses, int count,
                                                 uintptr_t interrupted) {
  std::map<std::string, ModuleFrames> modules;
  for (int i = 0; i < count; ++i) {
    CrashFrame& frame = frames[i];
    frame = CrashFrame{};
    // A return address points after the call; one byte back lies inside it. The interrupted
    // instruction is exact, and one byte before it may lie in another function.
    const uintptr_t address = reinterpret_cast<uintptr_t>(addresses[i]);
    frame.frame_address = address == interrupted ? address : address - 1;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(addresses[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) continue;
    frame.module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    frame.symbol_address = info.dli_saddr ? reinterpret_cast<uintptr_t>(info.dli_saddr) : frame.frame_address;
    CopyText(frame.module, ModuleName(info.dli_fname ? info.dli_fname : ""));
    ModuleFrames& module = modules[info.dli_fname ? info.dli_fname : ""];
    module.tool_path = ToolPath(info, map);
    module.load_bias = map ? map->l_addr : frame.module_base;
    module.frames.push_back(i);
    if (info.dli_sname)
      SetDemangledFunction(&frame, info.dli_sname);
    else
      module.needs_names = true;
  }
  return modules;
}

void AddSourceLines(const ModuleFrames& module, CrashFrame* frames) {
  std::vector<std::string> lines;
  RunAddr2line({"addr2line", "-a", "-s", "-e", module.tool_path}, FileAddresses(module, frames), &lines);
  const auto blocks = BlocksByAddress(lines);
  for (size_t k = 0; k < module.frames.size(); ++k)
    SetSourceLine(&frames[module.frames[k]], FirstLine(blocks, 2 * k), FirstLine(blocks, 2 * k + 1));
}

void AddFunctionNames(const ModuleFrames& module, CrashFrame* frames) {
  std::vector<std::string> lines;
  RunAddr2line({"addr2line", "-a", "-f", "-i", "-C", "-e", module.tool_path}, FileAddresses(module, frames),
               &lines);
  const auto blocks = BlocksByAddress(lines);
  for (size_t k = 0; k < module.frames.size(); ++k) {
    CrashFrame& frame = frames[module.frames[k]];
    if (frame.function[0] != '\0') continue;
    std::string_view name = FirstLine(blocks, 2 * k);
    if (name.starts_with('?')) name = FirstLine(blocks, 2 * k + 1);
    SetFunction(&frame, name);
  }
}

int Length(const char* text) { return text ? int(strlen(text)) : 0; }

void MeasureFrames(const CrashFrame* frames, int count, FrameWidths* widths) {
  *widths = FrameWidths{};
  for (int i = 0; i < count; ++i) {
    const CrashFrame& f = frames[i];
    const int with_parameters = Length(f.function) + (f.parameters ? Length(f.parameters) + 2 : 0);
    widths->module = std::max(widths->module, Length(f.module));
    widths->function = std::max(widths->function, Length(f.function));
    widths->parameters = std::max(widths->parameters, Length(f.parameters));
    widths->function_with_parameters = std::max(widths->function_with_parameters, with_parameters);
    widths->source_file = std::max(widths->source_file, Length(f.source_file));
    widths->source_line = std::max(widths->source_line, Length(f.source_line));
  }
}

}  // namespace

void RunAddr2line(const std::vector<std::string>& command, const std::vector<uintptr_t>& addresses,
                  std::vector<std::string>* lines) {
  lines->clear();
  std::vector<std::string> argv = command;
  char text[24];
  for (uintptr_t address : addresses) {
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    argv.emplace_back(text);
  }
  if (!RunTool(argv, lines)) lines->clear();
  for (std::string& line : *lines)
    if (line.size() > kMaxToolLine) line.resize(kMaxToolLine);
}

void SymbolizeBacktrace(CrashFrame* frames, FrameWidths* widths, void* const* addresses, int count,
                        uintptr_t interrupted) {
  const auto modules = LocateFrames(frames, addresses, count, interrupted);
  for (const auto& [path, module] : modules) {
    if (module.tool_path.empty()) continue;
    AddSourceLines(module, frames);
    if (module.needs_names) AddFunctionNames(module, frames);
  }
  MeasureFrames(frames, count, widths);
}

}  // namespace kivrel
