// The common shape parameters as tracing reads them: the value head of a shape node, and the
// node whose value applies to an object reached through procedurals (a child takes a value
// from its enclosing procedural when the procedural set it and the child did not).
#pragma once

#include <cstdint>

#include "accel/ray.h"
#include "ki/array.h"
#include "ki/node_entry.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "trace/shape_record.h"

namespace kivrel {

inline const KtShapeValueHead* ShapeHead(const KtNode* node) {
  return static_cast<const KtShapeValueHead*>(node->values);
}

inline bool ShapeFlag(const KtNode* node, uint16_t flag) { return (ShapeFlags(node) & flag) != 0; }

// The flag byte of a common shape parameter; 0 for a node of another kind.
inline uint8_t CommonParamFlags(const KtNode* node, CommonParam param) {
  const KtNodeEntry* entry = node->getNodeEntry();
  if (!entry || entry->type != KI_NODE_SHAPE) return 0;
  const uint16_t i = entry->common_index[int(param)];
  return i == kNoParam ? 0 : node->param_flags[i];
}

// The node whose value of a common parameter applies to the object. Without parents (the
// usual case) it is the object itself.
inline const KtNode* EffectiveParamNode(const ObjectRef& ref, CommonParam param) {
  const KtNode* n = ref.node;
  for (uint32_t i = ref.depth; i-- > 0;) {
    const KtNode* parent = ref.parents[i];
    if (!parent || !(CommonParamFlags(n, param) & kParamInherited)) break;
    if (!(CommonParamFlags(parent, param) & (kParamSet | kParamInherited))) break;
    if (param == CommonParam::kTraceSets && !ShapeHead(parent)->trace_sets) break;
    n = parent;
  }
  return n;
}

// The `id` that applies to the object: its own, or the one it takes from its procedurals.
inline int32_t EffectiveId(const ObjectRef& ref) {
  return ShapeHead(ref.depth ? EffectiveParamNode(ref, CommonParam::kId) : ref.node)->id;
}

// The effective value of a flag of the packed word; the word's bits map one to one onto the
// boolean common parameters. The object's own word, the usual case, is read in line on the
// paths of every ray; the search through its parents is kept out of line.
[[gnu::noinline]] inline bool InheritedFlag(const ObjectRef& ref, CommonParam param, uint16_t flag) {
  return ShapeFlag(EffectiveParamNode(ref, param), flag);
}

[[gnu::always_inline]] inline bool EffectiveFlag(const ObjectRef& ref, CommonParam param, uint16_t flag) {
  return ref.depth ? InheritedFlag(ref, param, flag) : ShapeFlag(ref.node, flag);
}

}  // namespace kivrel
