// Overrides: parameter text recorded by scene files for nodes by name, replayed on each node
// just before its initialize method runs.
#pragma once

#include <cstdint>
#include <string>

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

// Replays the override registered for the node's name, if any; called by every path that
// initialises a node, just before the node's initialize method.
void ApplyNodeOverrides(Universe* universe, KtNode* node);

}  // namespace kivrel
