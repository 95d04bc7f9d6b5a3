// What the files of the "points" node type share: its parameter block, the reading rules of
// its arrays, the record's making and release, and the pixel-width optimisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/memory.h"
#include "ki/array.h"
#include "ki/node_entry.h"
#include "points/points.h"
#include "trace/shape_record.h"

namespace kivrel {

struct PointsValues {
  KtShapeValueHead head;
  KtArray* points;
  KtArray* radius;
  KtArray* aspect;
  KtArray* rotation;
  uint8_t mode;
  float min_pixel_width;
  float step_size;
};
static_assert(sizeof(PointsValues) == 128, "the points value block is declared as 128 bytes");
static_assert(sizeof(KtShapeValueHead) == 80);

inline PointsValues* PointsValuesOf(const KtNode* node) { return static_cast<PointsValues*>(node->values); }

// The record of an initialised points node or of an instance of one; null for anything else.
inline PointsData* PointsDataOf(const KtNode* node) {
  const KtShapeData* rec = ShapeDataOf(node);
  return rec && rec->kind == KI_SHAPE_POINTS ? static_cast<PointsData*>(rec->kind_data) : nullptr;
}

// An array that holds values of the type; a null array, one without data and one whose data
// was handed away all count as empty.
inline bool HoldsValues(const KtArray* a, uint8_t type) {
  return a && a->data && a->nelements && a->type == type;
}
inline uint32_t ElementsOf(const KtArray* a, uint8_t type) { return HoldsValues(a, type) ? a->nelements : 0; }

// Element `i` at key `key` of a per-point array: an array of one element serves every point,
// one of one key every key.
inline uint32_t PerPointIndex(const KtArray* a, uint32_t i, uint32_t key) {
  return (a->nelements > 1 ? i : 0) + (a->nkeys > 1 ? key * a->nelements : 0);
}
inline float FloatAt(const KtArray* a, uint32_t i, uint32_t key) {
  return static_cast<const float*>(a->data)[PerPointIndex(a, i, key)];
}
inline KtPoint PointAt(const KtArray* a, uint32_t i, uint32_t key) {
  return static_cast<const KtPoint*>(a->data)[uint64_t(key) * a->nelements + i];
}

// The half extent of a sprite of radius r and aspect a in any orientation: the half diagonal
// of its 2r by 2r/a rectangle. A sprite with no finite height is never hit, so its centre
// bounds it.
float SpriteHalfExtent(float r, float aspect);

// The point kind of a mode and a radius count.
PointsKind PointsKindOf(uint8_t mode, uint32_t radius_count);

// An aligned block of the record (16 bytes), or null after the allocation message.
void* PointsAllocAligned(size_t bytes);
// The message of a plain allocation that failed.
void LogFailedAllocation(size_t bytes);

// Fills a new record from the node's arrays as initialisation left them: counts, kind, the
// radius of every key, and the box of every key. The record shares the arrays with the node, so
// a later change of a parameter cannot free them under it. False after the allocation message.
bool PointsDataInit(PointsData& d, KtNode* node);
// Frees what the record owns and lets go of its arrays; the record itself stays.
void PointsDataRelease(PointsData& d);
// Lets go of the record's share of the node's source arrays; with `from_node` the node's
// parameters let go of them too, so the last holder frees them.
void PointsReleaseArrays(PointsData& d, bool from_node);

// Widens the disks of the node that cover less than "min_pixel_width" pixels, with the
// opacity of each widened disk lowered by the area it gained.
void PointsPixelWidth(KtNode* node);

// The centre of the particle of a packet slot at a time, in the key interval the time falls in;
// false before the record is packed.
bool PointsCentreAtTime(const PointsData& d, uint32_t slot, float time, KtPoint* out);
// The radius of the particle of a packet slot at a time.
float PointsRadiusAtTime(const PointsData& d, uint32_t slot, float time);

// The shape methods.
void PointsShadingGeometry(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                           const KtPoint* p, KtVector* geo_normal, KtVector* normal, KtVector* dp_du,
                           KtVector* dp_dv, uint8_t tid, float time, HitData* hit_data);
void PointsBounds(const KtNode* node, KtBBox* out, uint32_t key);
void PointsUvAtHit(const KtNode* node, uint32_t prim, float* u_out, float* v_out, float u, float v,
                   HitData* hit_data);
void* PointsUserDataContext(const KtNode* node, uint32_t prim, MemPool* pool, float u, float v);
void PointsNormalDerivatives(KtShaderGlobals* sg);
bool PointsPositionAtTime(const KtShaderGlobals* sg, float time, KtPoint* out);
uint32_t PointsDeformKeys(const KtNode* node);

}  // namespace kivrel
