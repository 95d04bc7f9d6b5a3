// File names and search paths.
#include "core/paths.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ascii.h"

namespace kivrel {

namespace {

constexpr size_t kNoExtension = std::string_view::npos;

std::string_view Cut(const char* text) { return {text, strnlen(text, kMaxPathLength)}; }

// Where the extension of a file name starts (at its '.'); none when a directory separator
// comes first.
size_t ExtensionStart(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '.') return i;
    if (name[i] == '/' || name[i] == '\\') break;
  }
  return kNoExtension;
}

std::string_view ExtensionOf(std::string_view name) {
  size_t dot = ExtensionStart(name);
  return dot == kNoExtension ? std::string_view() : name.substr(dot);
}

void* OpenLibrary(const std::string& name, LibraryOpener open) {
  // A ".sog" library's symbols serve the libraries loaded after it.
  int flags = RTLD_LAZY | (ExtensionOf(name) == ".sog" ? RTLD_GLOBAL : 0);
  return open(name.c_str(), flags);
}

// The dynamic loader reads a FIFO or a device until it ends, which may be never: a library is a
// regular file. A name without a slash is the loader's to find along its own path, and a name
// that names nothing is the loader's to report.
bool MayOpen(const std::string& path) {
  struct stat st;
  return path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

void* SystemOpen(const char* path, int flags) { return dlopen(path, flags); }

// The whole text: the kind of a file is told by the end of its name, however long it is.
std::string Lowered(const char* text) {
  std::string s(text);
  for (char& c : s) c = AsciiLower(c);
  return s;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether s ends in "." + ext and holds at least one character before that.
bool HasExtension(std::string_view s, std::string_view ext) {
  return s.size() > ext.size() + 1 && s[s.size() - ext.size() - 1] == '.' && EndsWith(s, ext);
}

std::atomic<const char*> plugin_extension{"so"};

// The names a library is looked for under, in order. With retry, names written for other
// platforms (".dll", ".dylib") become ".so" and ".sog", a ".so" or ".sog" name that fails is
// tried with the other, and a name without an extension is tried with both and then bare.
std::vector<std::string> Candidates(const std::string& name, bool retry) {
  if (!retry) return {name};
  const size_t dot = ExtensionStart(name);
  if (dot == kNoExtension) return {name + ".so", name + ".sog", name};
  const std::string_view ext = std::string_view(name).substr(dot);
  const std::string stem = name.substr(0, dot);
  if (ext == ".dll" || ext == ".dylib") return {stem + ".so", stem + ".sog"};
  if (ext == ".so") return {name, stem + ".sog"};
  if (ext == ".sog") return {name, stem + ".so"};
  return {name};
}

std::string LoaderError() {
  const char* why = dlerror();
  return why ? why : "cannot open library";
}

// A library file that is there but does not load (a damaged file, one built for another
// machine) says more than the names that are not there.
bool FileExists(const std::string& path) {
  return path.find('/') != std::string::npos && ::access(path.c_str(), F_OK) == 0;
}

// The loader's words on the name as given (on the first name tried when the given one is
// never tried itself), unless another candidate exists and failed for a reason of its own.
LibraryOpenFailure Explain(const std::string& name, const std::vector<std::string>& candidates,
                           const std::vector<std::string>& errors) {
  size_t told = 0;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i] == name) told = i;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (FileExists(candidates[i])) {
      told = i;
      break;
    }
  LibraryOpenFailure failure;
  failure.error = errors[told];
  failure.found = FileExists(candidates[told]);
  for (size_t i = 0; i < candidates.size(); ++i)
    if (i != told) failure.also_tried.push_back(candidates[i]);
  return failure;
}

}  // namespace

void* LoadDynamicLibrary(const char* path, bool retry, LibraryOpenFailure* failure) {
  return LoadDynamicLibraryWith(path, retry, SystemOpen, failure);
}

void* LoadDynamicLibraryWith(const char* path, bool retry, LibraryOpener open, LibraryOpenFailure* failure) {
  if (!path || !*path) {
    if (failure) *failure = {"no library named", {}};
    return nullptr;
  }
  const std::string name(Cut(path));
  const std::vector<std::string> candidates = Candidates(name, retry);
  std::vector<std::string> errors;
  for (const std::string& candidate : candidates) {
    if (!MayOpen(candidate)) {
      if (failure) errors.push_back(candidate + ": not a regular file");
      continue;
    }
    if (void* handle = OpenLibrary(candidate, open)) return handle;
    if (failure) errors.push_back(LoaderError());
  }
  if (failure) *failure = Explain(name, candidates, errors);
  return nullptr;
}

bool CheckFileExtension(const char* name, const char* ext, bool allow_gz) {
  if (!name || !*name || !ext || !*ext) return false;
  const std::string n = Lowered(name);
  const std::string e = Lowered(ext);
  if (allow_gz && n.size() >= 4 && EndsWith(n, ".gz")) {
    if (e == "gz") return true;
    return HasExtension(std::string_view(n).substr(0, n.size() - 3), e);
  }
  return HasExtension(n, e);
}

int NextPath(const char* list, std::string* out) {
  if (!list || !out || !*list) return 0;
  const size_t lead = strspn(list, ":");
  if (!list[lead]) return 0;
  const std::string_view rest = Cut(list + lead);
  const size_t colon = std::min(rest.find(':'), rest.size());
  size_t end = colon;
  while (end < rest.size() && rest[end] == ':') ++end;
  out->assign(rest.substr(0, colon));
  return int(lead + end);
}

int NextPath(const char* list, char* out) {
  if (!out) return 0;
  std::string element;
  const int consumed = NextPath(list, &element);
  if (consumed) std::memcpy(out, element.c_str(), element.size() + 1);
  return consumed;
}

std::string ExpandEnvVars(const char* in) {
  std::string out;
  if (!in) return out;
  for (std::string_view rest(in);;) {
    const size_t open = rest.find('[');
    out += rest.substr(0, open);
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open);
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) {
      out += rest;
      break;
    }
    const std::string name(rest.substr(1, close - 1));
    if (const char* value = std::getenv(name.c_str()))
      out += value;
    else
      out += rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  }
  return out;
}

void SetPluginExtension(const char* ext) {
  plugin_extension.store(ext ? ext : "", std::memory_order_release);
}

const char* PluginExtension() { return plugin_extension.load(std::memory_order_acquire); }

int ScanPluginDirFilter(const struct dirent* entry) {
  const char* name = entry->d_name;
  if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return 0;
  const char* dot = std::strrchr(name, '.');
  if (!dot) return 0;
  return std::strcmp(dot + 1, PluginExtension()) == 0 ? 1 : 0;
}

std::string TrimString(std::string_view in, char extra) {
  auto trimmed = [extra](char c) { return IsAsciiSpace(c) || c == extra; };
  while (!in.empty() && trimmed(in.front())) in.remove_prefix(1);
  while (!in.empty() && trimmed(in.back())) in.remove_suffix(1);
  return std::string(in);
}

bool IsSpecialFile(const char* path) {
  struct stat info;
  if (!path || ::stat(path, &info) != 0) return false;
  return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

}  // namespace kivrel
