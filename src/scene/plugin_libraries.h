// The loading of plug-in libraries that fill a method table: procedural libraries and volume
// libraries. Both kinds open a library by its name or along the options' search path, keep
// every handle for session end, and load, check and initialise a library once per distinct
// name (or loader function); every later user shares that table. The kind supplies its entry
// name, how its loader is called and which of its methods must be set; the caller logs the
// outcome in its own words.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/crit_sec_lock.h"
#include "core/list.h"
#include "core/paths.h"
#include "ki/thread.h"
#include "scene/library_registry.h"

namespace kivrel {

enum class LibraryStatus {
  kReady,         // the table is loaded, checked and initialised
  kOpenFailed,    // no file opened, directly or along the search path
  kNoEntry,       // the library does not export the entry
  kLoaderFailed,  // the loader answered false (no message of the caller's)
  kBadVersion,    // the table names an interface this library does not serve
  kIncomplete,    // a method that is always called is missing
  kInitFailed,    // the library-wide init answered false
  kFailedBefore,  // an earlier load of the same name or function failed
};

struct LibraryResult {
  LibraryStatus status = LibraryStatus::kOpenFailed;
  void* table = nullptr;  // the registered table when kReady
  bool fresh = false;     // this call loaded the table (it was not registered before)
  std::string error;      // the dynamic loader's text (kOpenFailed, kNoEntry), the version (kBadVersion)
};

// What differs between the kinds of library.
template <class Methods>
struct PluginKind {
  const char* entry;                           // the exported loader
  bool (*run_loader)(void* loader, Methods*);  // calls the loader on the table
  bool (*complete)(const Methods&);            // the methods always called are set
  bool (*init)(Methods&);                      // library-wide init; true without one
  void (*forget_cleanup)(Methods&);            // a failed library is never cleaned up
};

// One registry's maps, handles and lock, seen through one kind.
template <class Methods>
class PluginLibraries {
 public:
  using Table = std::unique_ptr<Methods>;

  PluginLibraries(KtList* handles, std::set<const void*>* failed, KtCritSec* lock,
                  const PluginKind<Methods>& kind)
      : handles_(handles), failed_(failed), lock_(lock), kind_(kind) {}

  // Opens the library named `path` (itself, then in each directory of `search_path`) and
  // registers the handle; the first time the text is named it loads the table into `by_path`.
  LibraryResult load(std::map<std::string, Table>& by_path, const char* path, const char* search_path) {
    CritSecLock hold(lock_);
    LibraryResult result;
    void* handle = open(path, search_path, &result.error);
    if (!handle) return result;
    ListAdd(handles_, handle);
    if (auto it = by_path.find(path); it != by_path.end()) return known(it->second.get());
    Methods* table = by_path.emplace(path, std::make_unique<Methods>()).first->second.get();
    dlerror();
    void* loader = dlsym(handle, kind_.entry);
    if (!loader) {
      const char* why = dlerror();
      result.error = why ? why : "symbol not found";
      return fail(table, LibraryStatus::kNoEntry, std::move(result));
    }
    return run(table, loader);
  }

  // The same for a loader function that the host hands over, keyed by its address.
  LibraryResult loadFunction(std::map<const void*, Table>& by_function, void* loader) {
    CritSecLock hold(lock_);
    if (auto it = by_function.find(loader); it != by_function.end()) return known(it->second.get());
    Methods* table = by_function.emplace(loader, std::make_unique<Methods>()).first->second.get();
    return run(table, loader);
  }

 private:
  // The name as given, then joined to each directory of the search path; the joined names
  // may be of any length. When none opens, the error is the loader's text for the last
  // candidate, followed by the directories that were tried.
  static void* open(const char* path, const char* search_path, std::string* error) {
    if (void* handle = LoadDynamicLibrary(path, true)) return handle;
    std::string last = LastError(), tried;
    const std::string dirs = ExpandEnvVars(search_path ? search_path : "");
    for (std::string_view rest = dirs; !rest.empty();) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += path;
      if (void* handle = LoadDynamicLibrary(candidate.c_str(), true)) return handle;
      last = LastError();
      tried += (tried.empty() ? "" : ", ") + std::string(dir);
    }
    *error = tried.empty() ? last : last + " (searched " + tried + ")";
    return nullptr;
  }

  static std::string LastError() {
    std::string why = LibraryOpenError();
    return why.empty() ? "cannot open library" : why;
  }

  LibraryResult known(Methods* table) const {
    LibraryResult result;
    const bool failed = failed_->count(table);
    result.status = failed ? LibraryStatus::kFailedBefore : LibraryStatus::kReady;
    result.table = failed ? nullptr : table;
    return result;
  }

  LibraryResult fail(Methods* table, LibraryStatus status, LibraryResult result, bool keep_cleanup = false) {
    if (!keep_cleanup) kind_.forget_cleanup(*table);
    failed_->insert(table);
    result.status = status;
    result.table = nullptr;
    return result;
  }

  LibraryResult run(Methods* table, void* loader) {
    std::memcpy(table->version, "UNKNOWN VERSION", sizeof "UNKNOWN VERSION");
    if (!kind_.run_loader(loader, table)) return fail(table, LibraryStatus::kLoaderFailed, {});
    table->version[sizeof table->version - 1] = '\0';
    if (!CheckPluginVersion(table->version)) {
      LibraryResult refused;
      refused.error = table->version;
      return fail(table, LibraryStatus::kBadVersion, std::move(refused));
    }
    if (!kind_.complete(*table)) return fail(table, LibraryStatus::kIncomplete, {});
    if (!kind_.init(*table)) return fail(table, LibraryStatus::kInitFailed, {}, true);
    LibraryResult result;
    result.status = LibraryStatus::kReady;
    result.table = table;
    result.fresh = true;
    return result;
  }

  KtList* handles_;
  std::set<const void*>* failed_;
  KtCritSec* lock_;
  const PluginKind<Methods>& kind_;
};

}  // namespace kivrel
