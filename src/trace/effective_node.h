// The node whose common shape parameter applies to an object reached through procedurals: a
// value that a procedural handed down is read where it was set.
#pragma once

#include "accel/ray.h"
#include "scene/node.h"
#include "scene/node_entry.h"

namespace kivrel {

inline uint8_t CommonParamFlags(const KtNode* node, CommonParam param) {
  const KtNodeEntry* e = node->getNodeEntry();
  const uint16_t i = e ? e->common_index[int(param)] : kNoParam;
  return i == kNoParam ? 0 : node->param_flags[i];
}

inline const KtNode* EffectiveParamNode(const ObjectRef& ref, CommonParam param) {
  const KtNode* n = ref.node;
  for (int64_t i = int64_t(ref.depth) - 1; i >= 0 && ref.parents[i]; --i) {
    if (!(CommonParamFlags(n, param) & kParamInherited)) break;
    if (!(CommonParamFlags(ref.parents[i], param) & (kParamSet | kParamInherited))) break;
    n = ref.parents[i];
  }
  return n;
}

}  // namespace kivrel
