// What every shape type shares around its own initialize and update: the record, the checks of
// the common parameters and user data, the bounds and keys, the place in the scene root, the
// carrying out of rebuild requests; and the helpers of the analytic family.
#pragma once

#include <cstdint>

#include "ki/node_entry.h"
#include "trace/shape_record.h"

namespace kivrel {

inline KtShapeValueHead* ShapeHead(const KtNode* node) {
  return static_cast<KtShapeValueHead*>(node->values);
}

// The shape's own values, which follow the common head in its parameter block.
template <class Values>
inline Values* ShapeValues(const KtNode* node) {
  return static_cast<Values*>(node->values);
}

// Makes the record, repairs shaders and time samples, checks user data against the element
// counts of each category, computes the bounds and keys and registers the shape in the root.
void ShapeCommonInit(KtNode* node, uint8_t kind, void* kind_data, uint32_t uniform, uint32_t varying,
                     uint32_t indexed);
// Simplifies the group lists and carries out a pending rebuild request.
void ShapeCommonUpdate(KtNode* node);
// The update method of types whose update is the common one alone.
void ShapeCommonUpdateMethod(KtNode* node, void* values);
// Records a rebuild request (2 for the matrix, else 1) and asks the root for one too.
void ShapeRequestRebuild(KtNode* shape, bool matrix);
// Frees the record, its key block and the accelerator it owns; for node finish and destruction.
void ShapeRecordRelease(KtNode* node);

// "_struct_size", "_base_struct_size" and "_supports_rebuild" of a shape type.
void DeclareShapeTypeMetadata(KtMetaDataStore* mds, int struct_size);
// "_triggers_rebuild" on one parameter.
void MarkTriggersRebuild(KtMetaDataStore* mds, const char* param);

// The key fraction of a time over a shape's "deform_time_samples".
float DeformKeyFraction(const KtNode* node, float time);

// Installs the services the scene graph reaches the shapes through.
void InstallShapeHooks();

}  // namespace kivrel
