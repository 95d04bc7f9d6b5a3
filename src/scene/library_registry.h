// The session's registries of plug-in libraries: node plug-ins, procedural libraries and
// volume libraries. The procedural and volume loaders of the shapes look their libraries up
// here before loading them and register what they load; the session unloads all of them at
// its end.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "ki/plugin.h"

namespace kivrel {

// One loaded node plug-in.
struct PluginRecord {
  void* handle;
  char path[1024];  // at most 1023 characters
};

// The node plug-ins in load order, as PluginRecord pointers.
struct PluginRegistry {
  KtList* records;
};

struct ProceduralRegistry {
  KtList* handles;  // every library handle opened for a procedural
  std::map<std::string, std::unique_ptr<KtProcMethods>> by_path;
  std::map<const void*, std::unique_ptr<KtProcMethods>> by_function;  // keyed by loader function
  KtCritSec lock = nullptr;                                           // guards both maps and the handles
  // Tables whose loading, version check or init failed: later users fail without a call.
  std::set<const void*> failed;
};

struct VolumeRegistry {
  KtList* handles;
  std::map<std::string, std::unique_ptr<KtVolumeMethods>> libraries;
  KtCritSec lock = nullptr;
  std::set<const void*> failed;  // as for procedurals
};

// The registries of the open session; all null outside one.
struct LibraryRegistries {
  PluginRegistry* plugins = nullptr;
  ProceduralRegistry* procedurals = nullptr;
  VolumeRegistry* volumes = nullptr;
};
LibraryRegistries& TheLibraries();

// Session begin makes the three empty registries; session end unloads the node plug-ins and
// then calls the other two.
void CreateLibraryRegistries();
// Calls each library's clean-up with its data, closes the libraries and frees the registry,
// with the messages of session end.
void UnloadProcedurals();
void UnloadVolumes();

// The record registered for exactly this path, or null; under the registry's lock.
KtProcMethods* FindProceduralLibrary(ProceduralRegistry* registry, const char* path);
KtVolumeMethods* FindVolumeLibrary(VolumeRegistry* registry, const char* path);

// Whether a plug-in's version text arch.major.minor[...] names an interface this library
// serves: its first three fields between dots pass KiCheckAPIVersion. Null and texts of fewer
// than three fields do not.
bool CheckPluginVersion(const char* version);

}  // namespace kivrel
