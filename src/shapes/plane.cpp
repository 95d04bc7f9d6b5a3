// plane: the infinite plane through a point with a given normal.
#include <cmath>
#include <cstddef>

#include "shapes/simple_shape.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

// The plane as an equation: a point p lies on it when Dot(unit_normal, p) + plane_offset is 0.
// Intersect and Bounds read only the two derived fields, so a change to "point" or "normal" has no
// effect on them until Update has run.
struct PlaneValues {
  KtShapeValueHead head;
  KtPoint point;
  KtVector normal;
  KtVector unit_normal;  // derived by update
  float plane_offset;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPnt(params, offsetof(PlaneValues, point), "point", 0, 0, 0);
  KiNodeParamVec(params, offsetof(PlaneValues, normal), "normal", 0, 0, 1);
  MarkTriggersRebuild(mds, "point");
  MarkTriggersRebuild(mds, "normal");
  DeclareShapeTypeMetadata(mds, int(sizeof(PlaneValues)));
}

struct Plane {
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    // A ray that leaves a flat surface cannot meet it again, so a hit here could only come from
    // rounding at its origin.
    if (ray->type != KI_RAY_CAMERA && StartsOnObject(obj, ray)) return;
    const PlaneValues* v = ShapeValues<PlaneValues>(obj->node);
    const KtVector n = v->unit_normal;
    const float denom = Dot(ray->dir, n);
    if (denom == 0) return;
    // Solves the plane equation for origin + t * dir. With unit normal (0, 0, 1), offset -3,
    // origin (0, 0, 5) and direction (0, 0, -1), t is (-5 + 3) / -1 = 2, which lands on z = 3.
    const float t = (-Dot(n, ray->origin) - v->plane_offset) / denom;
    if (double(t) < 1e-6) return;
    const float u = float(ray->origin.x + double(t) * ray->dir.x);
    const float w = float(ray->origin.z + double(t) * ray->dir.z);
    RecordSurfaceHit(hits, ray, obj, 0, t, u, w);
  }
};

void ShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint*,
                     KtVector* geo_normal, KtVector* normal, KtVector* dp_du, KtVector* dp_dv, uint8_t, float,
                     HitData*) {
  const KtVector n = ShapeValues<PlaneValues>(hit->robj.node)->unit_normal;
  *geo_normal = n;
  *normal = n;
  // The tangent is perpendicular to n because two components are swapped and one negated. Leaving
  // out a small component keeps its length away from 0 for Normalize: n = (0, 0, 1) takes the
  // second branch and gives (1, 0, 0).
  const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  KtVector t;
  if (ay > ax && az > ax)
    t = {0, n.z, -n.y};
  else if (az > ay)
    t = {n.z, 0, -n.x};
  else
    t = {n.y, -n.x, 0};
  t = Normalize(t);
  *dp_du = Cross(t, n);
  *dp_dv = t;
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const PlaneValues* v = ShapeValues<PlaneValues>(node);
  const float big = 1e15f;
  *out = {{-big, -big, -big}, {big, big, big}};
  // A plane square to an axis gets a box of no thickness there. Multiplying by the normal's sign
  // makes both facings agree: normal (0, 0, -1) through z = 3 has offset 3, and -(-1 * 3) is 3
  // again.
  const KtVector n = v->unit_normal;
  if (std::fabs(n.x) == 1)
    out->min.x = out->max.x = -(n.x * v->plane_offset);
  else if (std::fabs(n.y) == 1)
    out->min.y = out->max.y = -(n.y * v->plane_offset);
  else if (std::fabs(n.z) == 1)
    out->min.z = out->max.z = -(n.z * v->plane_offset);
}

void Initialize(KtNode* node, void*) { SimpleInitialize(node, KI_SHAPE_PLANE); }

// The derived fields come first, because ShapeCommonUpdate may call Bounds, which reads them.
void Update(KtNode* node, void* values) {
  auto* v = static_cast<PlaneValues*>(values);
  v->unit_normal = Normalize(v->normal);
  v->plane_offset = -Dot(v->unit_normal, v->point);
  ShapeCommonUpdate(node);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, nullptr};
const KtShapeMethods kShape = {ShadingGeometry,          Bounds,  NoUvAtHit, SimpleUserDataContext,
                               SimpleCreateAccel<Plane>, nullptr, nullptr,   nullptr};

}  // namespace

extern const KtNodeMethods kPlaneMethods;
const KtNodeMethods kPlaneMethods = {&kCommon, &kShape};

}  // namespace kivrel
