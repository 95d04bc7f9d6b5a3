// disk: a flat disk through a centre with a given normal, with an optional concentric hole.
#include <cmath>
#include <cstddef>

#include "math/bbox.h"
#include "shapes/bevel.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

struct DiskValues {
  KtShapeValueHead head;
  KtPoint center;
  KtVector normal;
  float radius;
  float hole;
  float bevel_width;
  float bevel_angle;
  // Intersect, ShadingGeometry and Bounds use this instead of normal, which may have any length.
  // The fields from here on are stale after a parameter change until Update has run.
  KtVector unit_normal;  // derived by update
  float plane_offset;
  float radius_sq;
  float hole_sq;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPnt(params, offsetof(DiskValues, center), "center", 0, 0, 0);
  KiNodeParamVec(params, offsetof(DiskValues, normal), "normal", 0, 0, 1);
  KiNodeParamFlt(params, offsetof(DiskValues, radius), "radius", 0.5f);
  KiNodeParamFlt(params, offsetof(DiskValues, hole), "hole", 0);
  KiNodeParamFlt(params, offsetof(DiskValues, bevel_width), "bevel_width", 0);
  KiNodeParamFlt(params, offsetof(DiskValues, bevel_angle), "bevel_angle", 0.5f);
  for (const char* p : {"center", "normal", "radius", "hole"}) MarkTriggersRebuild(mds, p);
  DeclareShapeTypeMetadata(mds, int(sizeof(DiskValues)));
}

struct Disk {
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    // A flat disk cannot be met again by a ray that leaves it, so no second crossing is looked
    // for. Camera rays skip this check.
    if (ray->type != KI_RAY_CAMERA && StartsOnObject(obj, ray)) return;
    const DiskValues* v = ShapeValues<DiskValues>(obj->node);
    const KtVector n = v->unit_normal;
    const float denom = Dot(ray->dir, n);
    if (denom == 0) return;
    // Solves n . p + plane_offset = 0 along the ray. A disk at (0, 0, 1) facing +z has offset -1,
    // so a ray from the origin along +z gets t = 1.
    const double t = double(-Dot(n, ray->origin) - v->plane_offset) / double(denom);
    if (t < 1e-6) return;
    const KtVector q = Sub(PointAlong(ray->origin, ray->dir, t), v->center);
    const float rho2 = Dot(q, q);
    // Squared distances avoid a root. Both rims count as hits, and a hole of 0 rejects nothing,
    // not even the centre. A hole wider than the radius leaves no hits at all.
    if (rho2 > v->radius_sq || v->hole_sq > rho2) return;
    RecordSurfaceHit(hits, ray, obj, 0, float(t), 0, 0);
  }
};

void ShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint* p,
                     KtVector* geo_normal, KtVector* normal, KtVector*, KtVector*, uint8_t, float, HitData*) {
  const DiskValues* v = ShapeValues<DiskValues>(hit->robj.node);
  const KtVector n = v->unit_normal;
  *geo_normal = n;
  KtVector sn = n;
  const double wb = v->bevel_width;
  const KtVector q = Sub(*p, v->center);
  const double rho = std::sqrt(double(Dot(q, q)));
  if (wb > 0 && rho > 0) {
    const KtVector qh = Normalize(q);
    const double hole = v->hole, radius = v->radius;
    // The normal leans towards the centre near the hole and outwards near the outer rim, with a
    // fraction of 0 at the rim and 1 where the bevel ends. With hole 0.1, radius 0.5 and width
    // 0.1, rho = 0.15 and rho = 0.45 both give about 0.5. The unscaled q in the end branches is
    // normalised with the rest below.
    if (rho < hole)
      sn = Scale(q, -1);
    else if (rho < wb + hole)
      sn = BevelBlend(n, Scale(qh, -1), (rho - hole) / wb, v->bevel_angle);
    else if (rho < radius - wb)
      sn = n;
    else if (rho < radius)
      sn = BevelBlend(n, qh, (radius - rho) / wb, v->bevel_angle);
    else
      sn = q;
  }
  // At the very centre the bevel has no direction to bend towards: the plain normal.
  *normal = Normalize(sn);
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  // Only the outer radius matters here, since a hole does not make the box smaller.
  const DiskValues* v = ShapeValues<DiskValues>(node);
  *out = CircleBox(v->center, v->unit_normal, v->radius);
}

void Initialize(KtNode* node, void*) { SimpleInitialize(node, KI_SHAPE_DISK); }

void Update(KtNode* node, void* values) {
  auto* v = static_cast<DiskValues*>(values);
  v->unit_normal = Normalize(v->normal);
  v->radius_sq = v->radius * v->radius;
  v->hole_sq = v->hole * v->hole;
  // Needs the unit_normal set above: with the raw normal the offset would be scaled by its length
  // and Intersect would place the plane wrongly.
  v->plane_offset = -Dot(v->unit_normal, v->center);
  ShapeCommonUpdate(node);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, nullptr};
const KtShapeMethods kShape = {ShadingGeometry,         Bounds,  NoUvAtHit, SimpleUserDataContext,
                               SimpleCreateAccel<Disk>, nullptr, nullptr,   nullptr};

}  // namespace

extern const KtNodeMethods kDiskMethods;
const KtNodeMethods kDiskMethods = {&kCommon, &kShape};

}  // namespace kivrel
