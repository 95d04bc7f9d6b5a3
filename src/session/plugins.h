// Node plug-ins: libraries that bring node types through their "NodeLoader" entry, loaded
// from search paths and kept until the session ends.
#pragma once

#include "scene/library_registry.h"

namespace kivrel {

// Loads every plug-in on a ':'-separated path of directories and library files, with the
// messages of the load; libraries already in the registry are skipped.
void LoadPluginsFromPath(PluginRegistry* registry, const char* path);
// Loads one library file; the number of node types it installed, 0 when skipped or refused.
int LoadPluginLibrary(PluginRegistry* registry, const char* path);
// Session end: closes the node plug-ins, then the procedural and volume libraries.
void UnloadPlugins();

}  // namespace kivrel
