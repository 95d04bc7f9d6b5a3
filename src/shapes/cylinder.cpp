// cylinder: the open wall between two end points, without caps.
#include <cmath>
#include <cstddef>

#include "ki/msg.h"
#include "math/bbox.h"
#include "shapes/bevel.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

struct CylinderValues {
  KtShapeValueHead head;
  KtPoint bottom;
  KtPoint top;
  float radius;
  float bevel_width;
  float bevel_angle;
  KtVector axis;  // unit, from top to bottom; derived by update
  float radius_sq;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPnt(params, offsetof(CylinderValues, bottom), "bottom", 0, 0, -0.5f);
  KiNodeParamPnt(params, offsetof(CylinderValues, top), "top", 0, 0, 0.5f);
  KiNodeParamFlt(params, offsetof(CylinderValues, radius), "radius", 0.5f);
  KiNodeParamFlt(params, offsetof(CylinderValues, bevel_width), "bevel_width", 0);
  KiNodeParamFlt(params, offsetof(CylinderValues, bevel_angle), "bevel_angle", 0.5f);
  // The bevel parameters are left out because they only bend the shading normal; neither the hit
  // test nor Bounds reads them.
  for (const char* p : {"bottom", "top", "radius"}) MarkTriggersRebuild(mds, p);
  DeclareShapeTypeMetadata(mds, int(sizeof(CylinderValues)));
}

// Within 1e-6 of the top plane is outside, up to 1e-6 past the bottom one inside.
bool OnWall(const CylinderValues* v, const IsectRay* ray, float t) {
  const KtPoint p = PointAlong(ray->origin, ray->dir, t);
  const float h = Dot(p, v->axis);
  return double(h - Dot(v->top, v->axis)) > 1e-6 && double(h - Dot(v->bottom, v->axis)) <= 1e-6;
}

struct Cylinder {
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    const CylinderValues* v = ShapeValues<CylinderValues>(obj->node);
    const KtVector a = v->axis;
    const KtVector n = Cross(ray->dir, a);
    const float nlen = std::sqrt(Dot(n, n));
    // A ray parallel to the axis cannot cross the wall, and nlen is a divisor below. The negated
    // test also stops NaN.
    if (!(nlen > 0)) return;
    const KtVector rc = Sub(ray->origin, v->top);
    const KtVector nh = Scale(n, 1.0f / nlen);
    const float d = std::fabs(Dot(rc, nh));
    // d is the distance between the ray's line and the axis. Past this test d * d cannot exceed
    // radius_sq, so the square root below gets no negative input.
    if (!(v->radius >= d)) return;
    // t is where the ray passes closest to the axis, and s is half the chord converted to ray
    // distance. With the default cylinder and a ray from (-2, 0.3, 0) along +x, d is 0.3, t is 2
    // and s is 0.4, so the wall is crossed at 1.6 and 2.4.
    const float t = -Dot(Cross(rc, a), nh) / nlen;
    const KtVector o = Normalize(Cross(nh, a));
    const float s = std::fabs(std::sqrt(v->radius_sq - d * d) / Dot(ray->dir, o));
    const float t_out = t + s;
    // When even the far crossing is behind the origin or at it, the near one is too.
    if (double(t_out) < 1e-6) return;
    const float t_in = t - s;
    if (StartsOnObject(obj, ray)) {
      // One crossing is the point the ray starts from, with a distance near zero; the larger
      // magnitude selects the opposite wall.
      const float pick = std::fabs(t_in) > std::fabs(t_out) ? t_in : t_out;
      if (OnWall(v, ray, pick)) RecordSurfaceHit(hits, ray, obj, 0, pick, 0, 0);
      return;
    }
    if (OnWall(v, ray, t_in)) RecordSurfaceHit(hits, ray, obj, 0, t_in, 0, 0);
    if (!hits->done && OnWall(v, ray, t_out)) RecordSurfaceHit(hits, ray, obj, 0, t_out, 0, 0);
  }
};

void ShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint* p,
                     KtVector* geo_normal, KtVector* normal, KtVector*, KtVector*, uint8_t, float, HitData*) {
  const CylinderValues* v = ShapeValues<CylinderValues>(hit->robj.node);
  const KtVector a = v->axis;
  // h is the distance from the top end measured along the axis, and foot is the axis point level
  // with the hit, so ng points straight out from the axis.
  const float h = Dot(*p, a) - Dot(v->top, a);
  const KtPoint foot = PointAlong(v->top, a, h);
  const KtVector ng = Normalize(Sub(*p, foot));
  *geo_normal = ng;
  KtVector sn = ng;
  const float wb = v->bevel_width;
  if (wb > 0) {
    const float len = std::sqrt(Dot(Sub(v->top, v->bottom), Sub(v->top, v->bottom)));
    const KtVector up = Scale(a, -1);
    // The blend fraction runs from 0 at an end to 1 where the bevel stops. With length 1 and width
    // 0.2, h = 0.05 gives 0.25 towards up and h = 0.9 gives 0.5 towards a. If the two bevels
    // overlap, the top one wins because it is tested first. The outer branches cover points just
    // beyond an end, which OnWall's tolerance lets through at the bottom.
    if (h < 0)
      sn = up;
    else if (h < wb)
      sn = BevelBlend(ng, up, double(h) / wb, v->bevel_angle);
    else if (h < len - wb)
      sn = ng;
    else if (h < len)
      sn = BevelBlend(ng, a, (double(len) - h) / wb, v->bevel_angle);
    else
      sn = a;
  }
  *normal = Normalize(sn);
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const CylinderValues* v = ShapeValues<CylinderValues>(node);
  // The padding is added in double because a float radius of 100 would swallow 1e-6.
  const double r = double(v->radius) + 1e-6;
  *out = BBoxUnion(CircleBox(v->top, v->axis, r), CircleBox(v->bottom, v->axis, r));
}

void DeriveFields(CylinderValues* v, const KtNode* node) {
  v->radius_sq = v->radius * v->radius;
  const KtVector axis = Sub(v->bottom, v->top);
  // This only warns, and it looks at each component, not the length; the update carries on with
  // the normalised result.
  if (std::fabs(axis.x) < 1e-6f && std::fabs(axis.y) < 1e-6f && std::fabs(axis.z) < 1e-6f)
    KiMsgWarning("[cylinder] %s: zero-length axis", NodeName(node));
  v->axis = Normalize(axis);
}

void Initialize(KtNode* node, void*) { SimpleInitialize(node, KI_SHAPE_CYLINDER); }

void Update(KtNode* node, void* values) {
  DeriveFields(static_cast<CylinderValues*>(values), node);
  ShapeCommonUpdate(node);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, nullptr};
const KtShapeMethods kShape = {
    ShadingGeometry, Bounds,  NoUvAtHit, SimpleUserDataContext, SimpleCreateAccel<Cylinder>,
    nullptr,         nullptr, nullptr};

}  // namespace

extern const KtNodeMethods kCylinderMethods;
const KtNodeMethods kCylinderMethods = {&kCommon, &kShape};

}  // namespace kivrel
