// The shape code's own record behind the KtShapeData that tracing sees: what an instance must
// remember to follow its owner and compose its keys again after a change.
#pragma once

#include <cstdint>

#include "trace/shape_record.h"

namespace kivrel {

struct Universe;

struct ShapeRecord {
  KtShapeData data;    // first, so that the record is its KtShapeData
  KtNode* owner;       // an instance's target, which owns the accelerator and the kind data
  KtMatrix* own_keys;  // an instance's own matrices, as it was given them
  uint32_t own_count;
  bool inherit_xform;            // an instance composes its owner's keys with its own
  uint32_t keys_serial;          // counts the changes of this record's keys
  uint32_t owner_serial;         // an instance: the owner's keys_serial it composed
  uint64_t bounds_serial;        // marks the last working-out of this record's bounds
  uint64_t owner_bounds_serial;  // an instance: the owner's bounds_serial it last followed
};

// A cleared record, not yet stored anywhere; null, after the allocation message, when memory
// runs out.
ShapeRecord* NewShapeRecord();
// A cleared record stored in the node's local-data word (its mark bit kept); null, after the
// allocation message, when memory runs out.
ShapeRecord* ShapeRecordAllocate(KtNode* node);
// The instance's keys again: the owner's current keys composed with its own (or its own alone).
void InstanceRecompose(KtNode* instance, ShapeRecord* rec);
// Drops what the instance added to the universe's record of where instances lead.
void ForgetInstanceReach(Universe* u, const KtNode* instance);
// Resets bad time-sample arrays to [0, 1] with the warnings; true when one was reset.
bool RepairTimeSamples(KtNode* node);
// The shader checks of initialisation: defaults for missing entries, "ki_bad_shader" for others.
void RepairShapeShaders(KtNode* node);

}  // namespace kivrel
