// What the two mesh-file readers share: the checks of the file name, the base name that names
// unnamed meshes, the making of a "polymesh" node and the setting of its parameters, and the
// final report of a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/time_string.h"
#include "scene/node.h"

namespace kivrel {

// Names of this many characters or more are refused.
constexpr size_t kMeshFileNameLimit = 1024;

// Logs why a file name cannot be opened ("[obj]" or "[ply]" as the tag); true when it can.
bool MeshFileNameUsable(const char* tag, const char* path);
// The text after the last '/' or '\', or the whole name.
std::string_view MeshFileBaseName(std::string_view path);

// A new "polymesh" node, or null while no session is active; the setters below do nothing on
// a null node.
KtNode* CreateMeshNode();
void SetMeshName(KtNode* node, std::string_view name);
// A one-key array parameter copied from `count` elements of `type` at `data`.
void SetMeshArray(KtNode* node, const KtString& param, uint8_t type, size_t count, const void* data);
void SetMeshBool(KtNode* node, const KtString& param, bool value);
void SetMeshShader(KtNode* node, KtNode* shader);
// Destroys the nodes appended to `created` from position `first` on and drops their entries,
// so that a read that fails leaves nothing behind.
void DiscardMeshNodes(std::vector<KtNode*>& created, size_t first);

// The elapsed time since `start` (wall clock, microseconds) as the reports print it.
class ReadTimer {
 public:
  ReadTimer();
  const char* elapsed();

 private:
  uint64_t start_;
  TimeString text_;
};

// An info message, or one under the loading mask while a render runs.
void LogMeshFileReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivrel
