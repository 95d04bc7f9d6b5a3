// The transformation keys of a shape: stored in its record in the form tracing reads fastest,
// the parent-space bounds they sweep, and the matrix of a node at a time.
#pragma once

#include <cstdint>

#include "ki/types.h"
#include "trace/shape_record.h"

namespace kivrel {

// Stores the keys of `matrices` (one MATRIX element per key) in the record, composed after the
// record's own keys when `compose` is set, and carries local_bounds through them into
// parent_bounds. Nothing happens for a null or empty array. `node` names the shape in messages.
void ShapeTransformSetup(KtShapeData* record, const KtArray* matrices, bool compose, const KtNode* node);
// The same from plain matrices.
void ShapeTransformSetupKeys(KtShapeData* record, const KtMatrix* keys, uint32_t count, bool compose,
                             const KtNode* node);
// parent_bounds from local_bounds and the keys the record holds.
void ShapeParentBoundsFromKeys(KtShapeData* record);
// An object-space box carried through the record's keys into its parent's space.
KtBBox BoundsThroughKeys(const KtShapeData* record, const KtBBox& local);
// Key k of the record as a matrix (recomposed from the decomposed form); identity without keys.
void ShapeKeyMatrix(const KtShapeData* record, uint32_t k, KtMatrix out);
// Frees the key block.
void ShapeKeysRelease(KtShapeData* record);

// The node's own object-to-parent matrix and inverse at a time.
void LocalMatrixAtTime(const KtNode* node, KtMatrix matrix, KtMatrix inverse, float time);
// The object-to-world matrix and inverse of a node made by procedurals, reached through
// `instance` (or null).
void WorldMatrixAtTime(const KtNode* node, const KtNode* instance, KtMatrix matrix, KtMatrix inverse,
                       float time);
// The parent-space box of an object at key `key` of a hierarchy of `nkeys` keys.
KtBBox ObjectBoundsAtKey(const KtNode* object, uint32_t key, uint32_t nkeys);
// Deformation keys of a shape's geometry (the optional slot of its methods; 1 without it).
uint32_t ShapeDeformKeys(const KtNode* node);

}  // namespace kivrel
