/*
 * Turns the plain data of a mesh-file reader into nodes of the active universe. A reader checks
 * the path, creates a node, fills it through the setters and appends it to its list. Creation may
 * give null, which the setters accept, so a reader need not test for it. A failed read cuts the
 * list back to its earlier length; a successful one ends with a timed report.
 */
#include "procedural/mesh_file_nodes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/c_locale.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/session.h"
#include "scene/param_values.h"
#include "scene/universe.h"

namespace kivrel {

bool MeshFileNameUsable(const char* tag, const char* path) {
  if (!path || !*path) {
    KiMsgError("%s can't open file, no filename supplied", tag);
    return false;
  }
  const size_t length = std::strlen(path);
  // The length excludes the terminating zero: 1023 characters pass, 1024 do not.
  if (length >= kMeshFileNameLimit) {
    KiMsgError("%s filename too long (size is %d, max is %d): %s", tag, int(length), int(kMeshFileNameLimit),
               path);
    return false;
  }
  // A FIFO or a device would keep the expansion, and the render waiting on it, for ever.
  if (IsSpecialFile(path)) {
    KiMsgError("%s %s is not a regular file", tag, path);
    return false;
  }
  return true;
}

std::string_view MeshFileBaseName(std::string_view path) {
  // A path ending in a separator, such as "dir/", gives an empty name.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

KtNode* CreateMeshNode() {
  Universe* u = ActiveUniverse();
  return u ? NodeCreate(u, ks::polymesh) : nullptr;
}

void SetMeshName(KtNode* node, std::string_view name) {
  if (node && !name.empty()) NodeSetStrValue(node, ks::name, InternString(name));
}

void SetMeshArray(KtNode* node, const KtString& param, uint8_t type, size_t count, const void* data) {
  if (!node) return;
  KtArray* array = KiArrayConvert(uint32_t(count), 1, type, data);
  // The node takes the array only when the set succeeds; a refused one is still ours to free.
  if (array && !NodeSetArrayValue(node, param, array)) KiArrayDestroy(array);
}

void SetMeshBool(KtNode* node, const KtString& param, bool value) {
  if (!node) return;
  KtParamValue v{};
  v.BOOL = value;
  NodeSetParamValue(node, param, KI_TYPE_BOOLEAN, &v);
}

void SetMeshShader(KtNode* node, KtNode* shader) {
  if (!node) return;
  KtParamValue v{};
  v.PTR = shader;
  NodeSetParamValue(node, ks::shader, KI_TYPE_POINTER, &v);
}

void DiscardMeshNodes(std::vector<KtNode*>& created, size_t first) {
  Universe* u = ActiveUniverse();
  for (size_t i = first; i < created.size(); ++i)
    if (created[i] && u) NodeDestroy(u, created[i], false);
  // The smaller size is taken because resizing to a larger `first` would append null entries.
  created.resize(first < created.size() ? first : created.size());
}

ReadTimer::ReadTimer() : start_(WallClockMicros()) {}

const char* ReadTimer::elapsed() {
  const uint64_t now = WallClockMicros();
  // A wall clock set back would make the unsigned difference wrap, so it counts as 0.
  return text_.format(now > start_ ? now - start_ : 0, TimeString::kPadNone, 2);
}

void LogMeshFileReport(const char* format, ...) {
  char line[1536];
  const CLocaleScope c_locale;
  va_list args;
  va_start(args, format);
  // Longer text is cut at 1535 characters. The finished line is then logged through "%s", so a
  // percent sign in a file name is not read as a format.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // While a render runs, geometry reports belong to the loading category.
  if (KiRendering())
    MsgInfoMask(32, "%s", line);
  else
    KiMsgInfo("%s", line);
}

}  // namespace kivrel
