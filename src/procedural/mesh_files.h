// The built-in readers of mesh files that a procedural may name instead of a plug-in: OBJ
// (plain or gzip-compressed) and PLY (ascii and both binary byte orders). Each makes "polymesh"
// nodes and appends them to the expansion's list of created nodes, which the procedural then
// adopts as its objects.
#pragma once

#include <vector>

#include "scene/node.h"

namespace kivrel {

// One mesh per object or group of the file. True when the file was read.
bool ReadObjMeshes(const char* path, std::vector<KtNode*>& created);
// One mesh for the whole file. True when the file was read.
bool ReadPlyMesh(const char* path, std::vector<KtNode*>& created);

}  // namespace kivrel
