// Reading a camera node's parameters without a name lookup: camera types keep one 16-byte
// value slot a parameter, their own first and the common block after them.
#pragma once

#include <cstdint>

#include "ki/array.h"
#include "ki/params.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "trace/camera_record.h"

namespace kivrel {

inline const KtParamValue* CameraSlot(const KtNode* node, uint32_t index) {
  return static_cast<const KtParamValue*>(node->values) + index;
}
inline KtParamValue* CameraSlotMutable(KtNode* node, uint32_t index) {
  return static_cast<KtParamValue*>(node->values) + index;
}

// The declaration index of a common camera parameter on the node's type.
inline uint32_t CameraParamIndex(const KtNode* node, CameraParam p) {
  return node->getNodeEntry()->common_index[int(p)];
}
inline const KtParamValue& CameraParamValue(const KtNode* node, CameraParam p) {
  return *CameraSlot(node, CameraParamIndex(node, p));
}
inline bool CameraParamIsSet(const KtNode* node, CameraParam p) {
  return node->param_flags[CameraParamIndex(node, p)] & kParamSet;
}

// An array that holds at least one element of the type in each key.
inline bool ArrayHolds(const KtArray* a, uint8_t type) {
  return a && a->data && a->nelements > 0 && a->type == type;
}

// A FLOAT array parameter at a key fraction; `fallback` when it holds no float.
inline float FloatAt(const KtArray* a, float relative_time, float fallback) {
  return ArrayHolds(a, KI_TYPE_FLOAT) ? KiArrayInterpolateFlt(a, relative_time, 0) : fallback;
}

// The width-to-height factor of the screen: yres / xres of the render times the options'
// aspect_ratio; the options' resolution stands in before a render has set its own.
float ScreenAspect();

}  // namespace kivrel
