// Overrides: parameter text recorded by scene files for nodes by name, replayed on each node
// just before its initialize method runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ki/node_entry.h"

namespace kivrel {

struct Universe;

// Parameter positions of the "override" type, which keeps its values in 16-byte slots.
enum OverrideParam : uint32_t {
  kOverrideNodeName,
  kOverrideParamName,
  kOverrideParamValue,
  kOverrideParamCount
};

// Elements of a new override's two line arrays; the scene-file reader doubles them when full.
constexpr uint32_t kOverrideInitialLines = 1024;

// The lines an override node records, bounded by the length of both line arrays whatever its
// "param_count" says.
uint32_t OverrideLineCount(const KtNode* override_node);
// Line i as a statement for the node-block parser: the parameter name, one blank, then the
// recorded value text. Empty for a line out of range or without a name.
std::string OverrideLineText(const KtNode* override_node, uint32_t i);

// The override node registered for a target name, made (and registered) when there is none
// yet; null after the allocation message.
KtNode* OverrideForName(Universe* universe, const KtString& target);
// Records a line for the parameter: it replaces the value of a line recorded for the same
// parameter, else it is appended, the line arrays doubling when full. The value is kept as a
// BYTE array of the text, a newline and a NUL. False, with nothing changed, when memory runs
// out.
bool OverrideRecordLine(KtNode* override_node, const KtString& param, std::string_view value);

// Applies parameter text to a node as the lines of a node block; the scene-file reader
// provides it and session begin installs it.
using NodeTextParser = void (*)(Universe* universe, KtNode* node, std::string_view text);
void SetNodeTextParser(NodeTextParser parser);

// Replays the override registered for the node's name, if any; called by every path that
// initialises a node, just before the node's initialize method.
void ApplyNodeOverrides(Universe* universe, KtNode* node);

}  // namespace kivrel
