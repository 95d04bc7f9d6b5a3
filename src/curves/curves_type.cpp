// curves: many thin strands in one node, each a run of control points with a radius along it,
// drawn as ribbons that face the ray, as tubes, or as strips turned by per-point vectors.
#include <cstddef>

#include "core/memory.h"
#include "core/strings.h"
#include "curves/curves_accel.h"
#include "curves/curves_node.h"
#include "curves/hair_cache.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/metadata_store.h"
#include "scene/param_decl.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

const char* kBases[] = {"bezier", "b-spline", "catmull-rom", "linear", nullptr};
// ModeName indexes this list with the stored mode, so its order must match the kCurve mode
// constants. The null marks the end.
const char* kModes[] = {"ribbon", "thick", "oriented", nullptr};

constexpr const char* kSharedArrays[] = {"num_points", "points", "radius", "orientations"};

// The default is an empty array that still carries the element type. If it cannot be allocated,
// the parameter is not declared at all.
void Array(KtList* params, const char* name, size_t offset, uint8_t type) {
  KtParamValue v;
  v.ARRAY = KiArrayAllocate(0, 0, type);
  if (v.ARRAY) DeclareParam(params, name, KI_TYPE_ARRAY, v, int(offset), type);
}

// The default is the first entry of the list, which makes "bezier" and "ribbon" the starting
// values.
void Enum(KtList* params, const char* name, size_t offset, const char** list) {
  KtParamValue v;
  v.INT = 0;
  DeclareParam(params, name, KI_TYPE_ENUM, v, int(offset), 0, list);
}

void CurvesParameters(KtList* p, KtMetaDataStore* mds) {
  using V = CurvesNodeData;
  MetaDataSetInt(mds, KtString(), ks::_struct_size, int(sizeof(V)));
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, int(sizeof(KtShapeValueHead)));
  Array(p, "num_points", offsetof(V, num_points), KI_TYPE_UINT);
  Array(p, "points", offsetof(V, points), KI_TYPE_POINT);
  Array(p, "radius", offsetof(V, radius), KI_TYPE_FLOAT);
  Array(p, "orientations", offsetof(V, orientations), KI_TYPE_VECTOR);
  Enum(p, "basis", offsetof(V, basis), kBases);
  Enum(p, "mode", offsetof(V, mode), kModes);
  // With the default of 0, the half width in CurvesPixelWidth is 0 as well, so no radius counts as
  // too thin.
  KtParamValue width;
  width.FLT = 0;
  DeclareParam(p, "min_pixel_width", KI_TYPE_FLOAT, width, int(offsetof(V, min_pixel_width)));
  Array(p, "shidxs", offsetof(V, shidxs), KI_TYPE_BYTE);
  MetaDataSetBool(mds, KtString(), ks::_supports_rebuild, true);
  for (const char* name : kSharedArrays)
    MetaDataSetBool(mds, KtString(name), ks::_skip_copy_on_instance, true);
}

void Initialize(KtNode* node, void*) { CurvesInitialize(node); }
void Update(KtNode* node, void*) { CurvesUpdate(node); }

const KtCommonMethods kCommon = {CurvesParameters, Initialize, Update, CurvesFinish};

const KtShapeMethods kShape = {
    .shadingGeometry = CurvesShadingGeometry,
    .bounds = CurvesBounds,
    .uvAtHit = CurvesUvAtHit,
    .userDataContext = CurvesUserDataContext,
    .createAccel = CurvesCreateAccel,
    .shaderIndex = CurvesShaderIndex,
    .deformKeys = CurvesDeformKeys,
    .positionAtTime = CurvesPositionAtTime,
};

// The bound also keeps the list's closing null from being returned as a name.
const char* ModeName(uint8_t mode) { return mode < 3 ? kModes[mode] : "?"; }

}  // namespace

const KtNodeMethods kCurvesMethods = {&kCommon, &kShape};

// The common update runs first, and the checks below then compare the record with the mode.
// Without a record there is nothing to compare.
void CurvesUpdate(KtNode* node) {
  ShapeCommonUpdate(node);
  const Curves* c = CurvesOf(node);
  if (!c) return;
  CurvesNodeData* v = CurvesValues(node);
  if (!c->orientations && v->mode == kCurveOriented) {
    KiMsgWarning("[curves] %s: missing orientations; switching to ribbon mode", NodeName(node));
    // The change is written to the node's own value, so CurvesShadingGeometry sees ribbon mode
    // too.
    v->mode = kCurveRibbon;
  } else if (c->orientations && v->mode != kCurveOriented) {
    // Each vector takes 12 bytes, and the shift divides by 2^20, rounding down: 2 keys of
    // 1,000,000 points make 24,000,000 bytes, reported as 22 MB.
    const uint32_t mb = (c->num_keys * c->points_per_key * 12u) >> 20;
    KiMsgWarning("[curves] %s: orientations ignored for mode %s, leaving out orientations would save %d MB",
                 NodeName(node), ModeName(v->mode), int(mb));
  }
}

// The order matters: everything the record points to goes before the record itself. Each block
// must go back through the routine that matches its allocation, so a new array has to join the
// right group, KiFree or FreeAligned.
void CurvesFinish(KtNode* node) {
  KtShapeData* rec = ShapeDataOf(node);
  Curves* c = CurvesOf(node);
  if (!c) return;
  HairDiffuseCacheRelease(rec);
  KiFree(c->segments);
  FreeAligned(c->cylinders);
  FreeAligned(c->motion_cylinders);
  FreeAligned(c->packets);
  FreeAligned(c->motion_packets);
  for (void* block :
       {static_cast<void*>(c->num_points), static_cast<void*>(c->points), static_cast<void*>(c->radius),
        static_cast<void*>(c->shidxs), static_cast<void*>(c->orientations)})
    KiFree(block);
  FreeAligned(c);
  // Cleared so that the shape record does not keep pointing at freed memory.
  rec->kind_data = nullptr;
  ReleaseAllocatorMemory();
}

// Indices are stored per curve, so all segments of a strand share one.
uint32_t CurvesShaderIndex(const KtNode* node, uint32_t prim) {
  const Curves* c = CurvesOf(node);
  if (!c || !c->shidxs || prim >= c->num_segments) return kNoShaderIndices;
  return c->shidxs[SegmentOf(*c, prim).curve];
}

uint32_t CurvesDeformKeys(const KtNode* node) {
  const Curves* c = CurvesOf(node);
  // A node with no record or no keys still counts as one key, so the result is never 0.
  return c && c->num_keys ? c->num_keys : 1;
}

}  // namespace kivrel
