// The registries of procedural and volume libraries, and the version check that every kind of
// plug-in passes.
#include "scene/library_registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/crit_sec_lock.h"
#include "core/list.h"
#include "core/log.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "ki/thread.h"
#include "ki/version.h"
#include "scene/node.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

const char* Plural(size_t n) { return n > 1 ? "s" : ""; }

// Closes every handle of the list, with the indentation raised, and frees the list.
void CloseHandles(KtList* handles) {
  if (!ListEmpty(handles)) {
    KiMsgTab(1);
    for (ListNode* n = ListHead(handles); n; n = n->next) dlclose(n->data);
    KiMsgTab(-1);
  }
  ListDestroy(handles);
}

template <class Map, class Cleanup>
size_t CleanUpAll(Map& map, Cleanup cleanup) {
  const size_t n = map.size();
  for (auto& [key, record] : map) cleanup(*record);
  map.clear();
  return n;
}

// The first eight bytes of a parameter's value: a structure field or a 16-byte slot. Enough for
// the STRING and POINTER parameters read here.
const void* ParamWord(const KtNode* node, KtString name) {
  const KtNodeEntry* entry = NodeEntryAt(node->entry_index);
  const KtParamEntry* param = entry ? NodeEntryFindParam(entry, name) : nullptr;
  if (!param || !node->values) return nullptr;
  const char* values = static_cast<const char*>(node->values);
  return entry->struct_size ? values + param->offset : values + 16 * size_t(param->index);
}

}  // namespace

LibraryRegistries& TheLibraries() {
  static LibraryRegistries registries;
  return registries;
}

void CreateLibraryRegistries() {
  LibraryRegistries& libs = TheLibraries();
  libs.plugins = new PluginRegistry{ListCreate(nullptr)};
  libs.procedurals = new ProceduralRegistry{ListCreate(nullptr), {}, {}, nullptr, {}};
  KiCritSecInit(&libs.procedurals->lock);
  libs.volumes = new VolumeRegistry{ListCreate(nullptr), {}, nullptr, {}};
  KiCritSecInit(&libs.volumes->lock);
}

void UnloadProcedurals() {
  ProceduralRegistry* reg = std::exchange(TheLibraries().procedurals, nullptr);
  if (!reg) return;
  auto cleanup = [](KtProcMethods& m) {
    if (m.PluginCleanup) m.PluginCleanup(m.plugin_data);
  };
  const size_t n = CleanUpAll(reg->by_path, cleanup) + CleanUpAll(reg->by_function, cleanup);
  if (n || !ListEmpty(reg->handles)) {
    CloseHandles(std::exchange(reg->handles, nullptr));
    MsgInfoMask(KI_LOG_PLUGINS | KI_LOG_DEBUG, "[proc] unloaded %d procedural%s", int(n), Plural(n));
  }
  ListDestroy(reg->handles);
  KiCritSecClose(&reg->lock);
  delete reg;
}

void UnloadVolumes() {
  VolumeRegistry* reg = std::exchange(TheLibraries().volumes, nullptr);
  if (!reg) return;
  const size_t n = CleanUpAll(reg->libraries, [](KtVolumeMethods& m) {
    if (m.Cleanup) m.Cleanup(m.library_data);
  });
  if (!ListEmpty(reg->handles)) {
    CloseHandles(std::exchange(reg->handles, nullptr));
    MsgInfoMask(KI_LOG_PLUGINS | KI_LOG_DEBUG, "[volume] unloaded %d plugin%s", int(n), Plural(n));
  }
  ListDestroy(reg->handles);
  KiCritSecClose(&reg->lock);
  delete reg;
}

KtProcMethods* FindProceduralLibrary(ProceduralRegistry* registry, const char* path) {
  if (!registry || !path) return nullptr;
  CritSecLock hold(&registry->lock);
  auto it = registry->by_path.find(path);
  return it == registry->by_path.end() ? nullptr : it->second.get();
}

KtVolumeMethods* FindVolumeLibrary(VolumeRegistry* registry, const char* path) {
  if (!registry || !path) return nullptr;
  CritSecLock hold(&registry->lock);
  auto it = registry->libraries.find(path);
  return it == registry->libraries.end() ? nullptr : it->second.get();
}

// The first three fields between dots go to KiCheckAPIVersion as they are, which alone says
// what a field may hold; an empty field is a field, so "4..2.5" has the major "".
bool CheckPluginVersion(const char* version) {
  if (!version) return false;
  const std::string_view text(version, strnlen(version, 31));
  std::string fields[3];
  size_t start = 0;
  for (std::string& field : fields) {
    if (start > text.size()) return false;
    const size_t dot = std::min(text.find('.', start), text.size());
    field = text.substr(start, dot - start);
    start = dot + 1;
  }
  return KiCheckAPIVersion(fields[0].c_str(), fields[1].c_str(), fields[2].c_str());
}

}  // namespace kivrel

using namespace kivrel;

KI_API void* KiProceduralGetPluginData(const KtNode* node) {
  const KtNodeEntry* entry = node ? NodeEntryAt(node->entry_index) : nullptr;
  ProceduralRegistry* reg = TheLibraries().procedurals;
  if (!entry || entry->name != ks::procedural || !reg) return nullptr;
  if (const auto* dso = static_cast<const KtString*>(ParamWord(node, ks::dso)); dso && !dso->empty())
    if (KtProcMethods* m = FindProceduralLibrary(reg, dso->c_str())) return m->plugin_data;
  const auto* loader = static_cast<void* const*>(ParamWord(node, KtString("funcptr")));
  if (!loader || !*loader) return nullptr;
  CritSecLock hold(&reg->lock);
  auto it = reg->by_function.find(*loader);
  return it == reg->by_function.end() ? nullptr : it->second->plugin_data;
}
