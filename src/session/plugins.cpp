// Node plug-ins: found on search paths, checked against the interface version they were built
// for, their node types installed and their metadata file loaded from beside them.
#include "session/plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/call_gate.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "core/time_string.h"
#include "ki/memory.h"
#include "ki/metadata.h"
#include "ki/msg.h"
#include "scene/node_entry.h"

// Loads a metadata file into the node types it names; true when the whole file was read.

namespace kivrel {
namespace {

// Libraries that are never node plug-ins although they may lie on a plug-in path: this one and
// two host-application libraries.
constexpr std::string_view kReservedStems[] = {"libki", "libplumo", "libtarsel_api"};

std::string_view FileName(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The file name without its extension (the text from its last '.').
std::string_view Stem(std::string_view file) { return file.substr(0, file.rfind('.')); }

// A file whose stem is one of these names, or a leading part of one ("lib", "libk"), is one
// of them as far as the plug-in path goes.
bool Reserved(std::string_view file) {
  for (std::string_view stem : kReservedStems)
    if (stem.starts_with(Stem(file))) return true;
  return false;
}

// The metadata file beside a library: its extension replaced by ".mtd", or ".mtd" appended.
std::string MetadataPath(std::string_view path) {
  const std::string_view file = FileName(path);
  const size_t dot = file.rfind('.');
  const size_t keep = dot == std::string_view::npos ? path.size() : path.size() - file.size() + dot;
  return std::string(path.substr(0, keep)) + ".mtd";
}

bool Registered(const PluginRegistry* registry, const char* path) {
  for (const ListNode* n = ListHead(registry->records); n; n = n->next)
    if (strcmp(static_cast<const PluginRecord*>(n->data)->path, path) == 0) return true;
  return false;
}

void* OpenLibrary(const char* path) {
  LibraryOpenFailure failure;
  void* handle = LoadDynamicLibrary(path, false, &failure);
  if (handle) return handle;
  const char* error = failure.error.c_str();
  if (strstr(error, path))
    KiMsgWarning("unable to load dynamic library: %s", error);
  else
    KiMsgWarning("unable to load dynamic library %s: %s", path, error);
  return nullptr;
}

// Calls the entry for one index; the record is the plug-in's to fill, and its text is ended
// whatever the plug-in wrote.
bool Describe(KtNodeLoader loader, int i, KtNodeLoaderInfo* info) {
  const bool more = loader(i, info);
  info->version[sizeof info->version - 1] = '\0';
  return more;
}

void Keep(PluginRegistry* registry, void* handle, const char* path) {
  auto* record = static_cast<PluginRecord*>(KiMalloc(sizeof(PluginRecord)));
  if (!record) return;
  record->handle = handle;
  snprintf(record->path, sizeof record->path, "%s", path);
  ListAdd(registry->records, record);
}

// What one walk of a search path did, for its summary line.
struct LoadTally {
  int visited = 0;
  int libraries = 0;
  int types = 0;

  void load(PluginRegistry* registry, const char* path) {
    const int n = LoadPluginLibrary(registry, path);
    if (n > 0) {
      ++libraries;
      types += n;
    }
  }
};

void LoadFile(PluginRegistry* registry, const char* path, LoadTally* tally) {
  ++tally->visited;
  if (Registered(registry, path)) return;
  KiMsgInfo("loading plugin: %s ...", path);
  KiMsgTab(1);
  tally->load(registry, path);
  KiMsgTab(-1);
}

// The libraries of one extension in a directory, in name order.
void LoadDirectoryExtension(PluginRegistry* registry, const char* dir, const char* ext, LoadTally* tally) {
  SetPluginExtension(ext);
  struct dirent** entries = nullptr;
  const int n = scandir(dir, &entries, ScanPluginDirFilter, alphasort);
  if (n < 0) return;
  KiMsgTab(1);
  for (int i = 0; i < n; ++i) {
    const std::string path = std::string(dir) + "/" + entries[i]->d_name;
    if (!Registered(registry, path.c_str())) tally->load(registry, path.c_str());
    free(entries[i]);
  }
  free(entries);
  KiMsgTab(-1);
}

void LoadElement(PluginRegistry* registry, const char* element, LoadTally* tally) {
  struct stat st;
  const bool exists = stat(element, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    KiMsgInfo("loading plugins from %s ...", element);
    ++tally->visited;
    for (const char* ext : {"so", "sog"}) LoadDirectoryExtension(registry, element, ext, tally);
    return;
  }
  if (!exists || !S_ISREG(st.st_mode)) {
    // A name the dynamic loader resolves by itself, through its own search path.
    LibraryOpenFailure failure;
    void* handle = LoadDynamicLibrary(element, false, &failure);
    if (!handle) {
      if (exists)
        KiMsgWarning("skipping shader path %s", failure.error.c_str());
      else
        KiMsgWarning("skipping nonexisting shader path: %s", element);
      return;
    }
    dlclose(handle);
  }
  LoadFile(registry, element, tally);
}

void Summarize(const LoadTally& tally, uint64_t elapsed) {
  if (!tally.visited) return;
  if (!tally.types) {
    KiMsgInfo("no plugins loaded");
    return;
  }
  TimeString time;
  KiMsgInfo("loaded %d plugins from %d lib(s) in %s", tally.types, tally.libraries,
            time.format(elapsed, TimeString::kPadNone, 2));
}

}  // namespace

void LoadPluginsFromPath(PluginRegistry* registry, const char* path) {
  if (!registry || !path) return;
  const uint64_t start = WallClockMicros();
  const uint64_t memory = GetUsedMemory();
  LoadTally tally;
  std::string element;
  for (const char* rest = path; const int used = NextPath(rest, &element); rest += used)
    LoadElement(registry, element.c_str(), &tally);

  const uint64_t elapsed = WallClockMicros() - start;
  ThreadStats* stats = GetThreadStats();
  StatAdd(stats, stats->plugin_load_time, elapsed);
  if (const uint64_t now = GetUsedMemory(); now > memory) StatAdd(stats, stats->plugin_memory, now - memory);
  Summarize(tally, elapsed);
}

int LoadPluginLibrary(PluginRegistry* registry, const char* path) {
  const std::string file(FileName(path));
  if (Reserved(file)) return 0;
  void* handle = OpenLibrary(path);
  if (!handle) return 0;
  auto loader = reinterpret_cast<KtNodeLoader>(dlsym(handle, "NodeLoader"));
  if (!loader) {
    dlclose(handle);
    return 0;
  }

  KtNodeLoaderInfo info;
  memset(&info, 0, sizeof info);
  snprintf(info.version, sizeof info.version, "UNKNOWN VERSION");
  Describe(loader, 0, &info);
  if (!CheckPluginVersion(info.version)) {
    KiMsgWarning("%s was compiled against non-compatible Kivrel %s", file.c_str(), info.version);
    dlclose(handle);
    return 0;
  }
  Keep(registry, handle, path);

  // Only the types that were installed count: one that is refused ("already installed", a bad
  // name) has said so and adds nothing to the summary.
  int installed = 0;
  for (int i = 0; Describe(loader, i, &info); ++i) {
    MsgInfoMask(KI_LOG_PLUGINS, "%s: %s uses Kivrel %s", file.c_str(), info.name ? info.name : "",
                info.version);
    installed += SceneCall("KiNodeEntryInstall()", false, [&] {
      return InstallNodeEntry(info.node_type, info.output_type, info.name, path, info.methods, info.version);
    });
  }
  KiMetaDataLoadFile(MetadataPath(path).c_str());
  return installed;
}

void UnloadPlugins() {
  LibraryRegistries& libs = TheLibraries();
  if (PluginRegistry* registry = std::exchange(libs.plugins, nullptr)) {
    constexpr uint32_t kMask = KI_LOG_PLUGINS | KI_LOG_DEBUG;
    if (const uint32_t n = ListSize(registry->records)) {
      MsgInfoMask(kMask, "unloading %d plugin%s", int(n), n > 1 ? "s" : "");
      KiMsgTab(1);
      for (ListNode* node = ListHead(registry->records); node; node = node->next) {
        auto* record = static_cast<PluginRecord*>(node->data);
        MsgInfoMask(kMask, "closing %s ...", std::string(FileName(record->path)).c_str());
        dlclose(record->handle);
        KiFree(record);
      }
      KiMsgTab(-1);
      MsgInfoMask(kMask, "unloading plugins done");
    }
    ListDestroy(registry->records);
    delete registry;
  }
  UnloadProcedurals();
  UnloadVolumes();
}

}  // namespace kivrel

KI_API void KiLoadPlugins(const char* path) {
  if (!kivrel::TheRuntime().active.load()) return;
  kivrel::SceneCall("KiLoadPlugins()",
                    [&] { kivrel::LoadPluginsFromPath(kivrel::TheLibraries().plugins, path); });
}

KI_API void KiLoadPlugin(const char* path) { KiLoadPlugins(path); }
