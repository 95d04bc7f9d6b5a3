// The "curves" node type: its parameter block and the steps of its initialisation, each in a
// file of its own, and the shape methods that read the record it leaves.
#pragma once

#include <cstdint>

#include "curves/curves.h"
#include "ki/array.h"
#include "ki/node_entry.h"
#include "trace/shape_record.h"

namespace kivrel {

struct CurvesNodeData {
  KtShapeValueHead head;
  KtArray* num_points;
  KtArray* points;
  KtArray* radius;
  KtArray* orientations;
  KtArray* shidxs;
  float min_pixel_width;
  uint8_t basis;  // CurveBasis
  uint8_t mode;   // CurveMode
};
static_assert(sizeof(CurvesNodeData) == 128, "the curves value block is declared as 128 bytes");
static_assert(sizeof(KtShapeValueHead) == 80, "the common part of the curves value block");

inline CurvesNodeData* CurvesValues(const KtNode* node) { return static_cast<CurvesNodeData*>(node->values); }

// The record of an initialised curves node, or null.
inline Curves* CurvesOf(const KtNode* node) {
  const KtShapeData* rec = ShapeDataOf(node);
  return rec && rec->kind == KI_SHAPE_CURVES ? static_cast<Curves*>(rec->kind_data) : nullptr;
}

// Elements of an array per key; 0 for a missing array or one without data.
inline uint32_t CurvesArrayCount(const KtArray* a) { return a && a->data ? a->nelements : 0; }
inline uint32_t CurvesArrayKeys(const KtArray* a) { return a && a->nkeys ? a->nkeys : 1; }

// The node type's method tables, installed at session begin.
extern const KtNodeMethods kCurvesMethods;

void CurvesInitialize(KtNode* node);
void CurvesUpdate(KtNode* node);
void CurvesFinish(KtNode* node);

// Rewrites linear curves as Bezier curves through the same points; false after the error
// that ends the initialisation. Clears *has_orientations with a warning when they were given.
bool CurvesConvertLinear(KtNode* node, bool* has_orientations);
// Widens the curves to at least "min_pixel_width" pixels on the render camera's screen.
void CurvesPixelWidth(KtNode* node, Curves& record);

void CurvesShadingGeometry(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                           const KtPoint* object_point, KtVector* geo_normal, KtVector* normal,
                           KtVector* dp_du, KtVector* dp_dv, uint8_t tid, float time, HitData* hit_data);
void CurvesBounds(const KtNode* node, KtBBox* out, uint32_t key);
void CurvesUvAtHit(const KtNode* node, uint32_t prim, float* u_out, float* v_out, float u, float v,
                   HitData* hit_data);
void* CurvesUserDataContext(const KtNode* node, uint32_t prim, MemPool* pool, float u, float v);
uint32_t CurvesShaderIndex(const KtNode* node, uint32_t prim);
uint32_t CurvesDeformKeys(const KtNode* node);
bool CurvesPositionAtTime(const KtShaderGlobals* sg, float time, KtPoint* out);

// The control points of a segment at a time within the shutter: the keys around it blended;
// orientations too when `orientations` is given and the record has them (normalised).
void CurvesSegmentAtTime(const KtNode* node, const Curves& c, const CurveSegment& s, float time, float cp[12],
                         float* orientations);
// The local parameter of a hit on a segment from the curve parameter v.
inline float SegmentLocalParameter(const CurveSegment& s, float v) {
  return float(s.count) * v - float(s.position);
}

}  // namespace kivrel
