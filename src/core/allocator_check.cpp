// The check at load of which module supplies malloc to the process. Only when it is the
// library's own allocator, or one known to live beside it in peace, may the library hand
// free memory back to the system through its allocator.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "core/memory.h"
#include "core/run_tool.h"

#ifndef KI_SUPPORT_CONTACT
#define KI_SUPPORT_CONTACT "the Kivrel maintainers"
#endif

namespace kivrel {

namespace {

// The longest command line, the quoted path included, that the symbol listing may take.
constexpr size_t kMaxCommandLength = 2048;

// The command-line renderer that ships with the library: an allocator it carries is one we
// built beside the library, and needs no warning.
constexpr std::string_view kLauncherModule = "render_scene";

std::atomic<bool> allocator_in_use{false};

void WarnTcmalloc(std::string_view path) {
  KiMsgWarning(
      "tcmalloc is being included from \"%.*s\".  This is not compatible with kivrel and can result in "
      "performance regressions, increased memory usage, and possibly even crashes!  Do not use tcmalloc.  If "
      "it must be used, please contact %s",
      int(path.size()), path.data(), KI_SUPPORT_CONTACT);
}

void WarnUndetermined() {
  KiMsgWarning(
      "unable to determine if tcmalloc is being included externally. Please contact %s to report this since "
      "Kivrel could now be slower, using more memory, and potentially even crashing because of this!\n",
      KI_SUPPORT_CONTACT);
}

void WarnUnknown(std::string_view path) {
  KiMsgWarning(
      "detected unknown memory allocator loaded from \"%.*s\".  This might not be compatible with kivrel and "
      "might result in performance regressions, increased memory usage, and crashes! If it must be used, "
      "please contact %s so we can whitelist this allocator",
      int(path.size()), path.data(), KI_SUPPORT_CONTACT);
}

#ifdef KI_HAVE_TCMALLOC
bool RunNm(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  return RunTool(argv, lines);
}

// Whether the module is the tcmalloc among this library's own dependencies. A lookup through
// the library's handle searches the library and what it links, whatever came first in the
// process, so it finds that copy even when another tcmalloc was preloaded.
bool IsOwnAllocator(const Dl_info& module) {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&CheckAllocator), &self) || !self.dli_fname || !*self.dli_fname)
    return false;
  void* library = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!library) return false;
  void* own = dlsym(library, "tc_malloc");
  dlclose(library);
  Dl_info where{};
  return own && dladdr(own, &where) && where.dli_fbase == module.dli_fbase;
}
#endif

}  // namespace

bool AllocatorInUse() { return allocator_in_use.load(std::memory_order_relaxed); }

bool ClassifyAllocator(const AllocatorModule& module, NmRunner run_nm) {
  if (!module.path || !*module.path) {
    KiMsgWarning("Unable to discover if the system supplied memory allocator is being used");
    return false;
  }
  const std::string_view path(module.path);
  auto names = [path](std::string_view part) { return path.find(part) != std::string_view::npos; };
  if (module.is_library || module.is_own_allocator || names("libki")) return true;
  if (names("tcmalloc")) {
    WarnTcmalloc(path);
    return false;
  }
  if (names("jemalloc") || names("libc.")) return true;

  // Some other module: it may carry a tcmalloc of its own under another name.
  const std::vector<std::string> argv = {"nm", "-D", std::string(path)};
  std::vector<std::string> lines;
  if (std::string_view("nm -D ''").size() + path.size() >= kMaxCommandLength || !run_nm(argv, &lines)) {
    WarnUndetermined();
    return false;
  }
  const bool carries_tcmalloc = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("tc_malloc") != std::string::npos;
  });
  if (carries_tcmalloc) {
    WarnTcmalloc(path);
    return false;
  }
  if (!names(kLauncherModule)) WarnUnknown(path);
  return true;
}

void CheckAllocator() {
#ifdef KI_HAVE_TCMALLOC
  AllocatorModule module;
  Dl_info where{};
  if (dladdr(reinterpret_cast<void*>(&malloc), &where) && where.dli_fname) {
    module.path = where.dli_fname;
    // The library's own forwards, or the very tcmalloc that the library links, are one
    // allocator with the library's, whatever the files are called.
    Dl_info self{};
    module.is_library =
        dladdr(reinterpret_cast<void*>(&CheckAllocator), &self) && self.dli_fbase == where.dli_fbase;
    module.is_own_allocator = IsOwnAllocator(where);
  }
  allocator_in_use.store(ClassifyAllocator(module, RunNm), std::memory_order_relaxed);
#else
  // This build carries no allocator of its own: the sanitizers bring theirs.
  allocator_in_use.store(false, std::memory_order_relaxed);
#endif
}

}  // namespace kivrel
