// cone: the side of a truncated cone between a bottom and a top point, each with its own
// radius; no caps.
#include <cmath>
#include <cstddef>

#include "math/bbox.h"
#include "shapes/simple_shape.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

struct ConeValues {
  KtShapeValueHead head;
  KtPoint bottom;
  KtPoint top;
  float bottom_radius;
  float top_radius;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPnt(params, offsetof(ConeValues, bottom), "bottom", 0, 0, -0.5f);
  KiNodeParamPnt(params, offsetof(ConeValues, top), "top", 0, 0, 0.5f);
  KiNodeParamFlt(params, offsetof(ConeValues, bottom_radius), "bottom_radius", 0.5f);
  KiNodeParamFlt(params, offsetof(ConeValues, top_radius), "top_radius", 0);
  for (const char* p : {"bottom", "top", "bottom_radius", "top_radius"}) MarkTriggersRebuild(mds, p);
  DeclareShapeTypeMetadata(mds, int(sizeof(ConeValues)));
}

// Checks that the point at s along d from o lies strictly between the end planes; a runs from top
// to bottom. This also drops hits on the mirror cone beyond the apex, which the quadratic
// includes. With the default ends, a point at z = 0.2 gives 0.3 and -0.7 and passes.
bool Between(const ConeValues* v, const KtVector& a, const KtPoint& o, const KtVector& d, float s) {
  const KtPoint p = PointAlong(o, d, s);
  return Dot(Sub(p, v->top), a) > 0 && Dot(Sub(p, v->bottom), a) < 0;
}

bool Inside(const KtBBox& b, const KtPoint& p) {
  return p.x >= b.min.x && p.x <= b.max.x && p.y >= b.min.y && p.y <= b.max.y && p.z >= b.min.z &&
         p.z <= b.max.z;
}

// The box of both end circles, as the planes round to nearest: where a ray starts its test.
KtBBox ConeBox(const ConeValues* v) {
  // Each end is widened by its full radius on all three axes, whichever way the cone points. The
  // default cone therefore gets a box from z = -1 to 0.5, though its wall stops at -0.5.
  const KtPoint t = v->top, b = v->bottom;
  const float rt = v->top_radius, rb = v->bottom_radius;
  return {{std::fmin(t.x - rt, b.x - rb), std::fmin(t.y - rt, b.y - rb), std::fmin(t.z - rt, b.z - rb)},
          {std::fmax(t.x + rt, b.x + rb), std::fmax(t.y + rt, b.y + rb), std::fmax(t.z + rt, b.z + rb)}};
}

struct Cone {
  // The origin moves to the entry of the ends' box first, so distant rays keep their precision; the
  // quadratic is scaled by |A|^2 to stay free of divisions.
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    const ConeValues* v = ShapeValues<ConeValues>(obj->node);
    const KtBBox box = ConeBox(v);
    float tb = 0;
    KtPoint o = ray->origin;
    if (!Inside(box, o)) {
      float t0 = ray->mindist, t1 = hits->max_t;
      if (!BBoxRayIntersect(&ray->origin, &ray->dir, &box, &t0, &t1)) return;
      tb = t0;
      o = PointAlong(ray->origin, ray->dir, tb);
    }
    const KtVector a = Sub(v->bottom, v->top), d = ray->dir;
    const float dr = v->bottom_radius - v->top_radius, a2 = Dot(a, a);
    const KtVector q = Sub(o, v->top);
    const float ad = Dot(a, d), aq = Dot(a, q);
    // dp and qp are the parts of d and q across the axis, and r0 is the cone's radius at o, all
    // scaled by a2; a hit needs |qp + s * dp| = r0 + s * dr * ad. For the default cone and a ray
    // from (-2, 0, 0) along +x, tb is 1.5, qa 1, qb -0.5 and qc 0.1875, so s is 0.25 and 0.75 and
    // the hits are at 1.75 and 2.25.
    const KtVector dp = Sub(Scale(d, a2), Scale(a, ad)), qp = Sub(Scale(q, a2), Scale(a, aq));
    const float r0 = a2 * v->top_radius + dr * aq;
    const float qa = Dot(dp, dp) - (dr * ad) * (dr * ad);
    const float qb = Dot(dp, qp) - dr * ad * r0;
    const float qc = Dot(qp, qp) - r0 * r0;
    const float disc = qb * qb - qa * qc;
    // Written negated so that NaN leaves too. Coinciding ends make a2 and then disc zero, so such
    // a cone gets no hits.
    if (!(disc > 0)) return;
    const float root = std::sqrt(disc);
    const float s1 = (-qb - root) / qa, s2 = (root - qb) / qa;
    if (StartsOnObject(obj, ray)) {
      // A negative qa, from a ray closer to the axis direction than the wall is, puts s1 after s2.
      // The root nearer zero is the starting point itself, so the farther one is kept.
      const float lo = std::fmin(s1, s2), hi = std::fmax(s1, s2);
      const float s = std::fabs(hi) > std::fabs(lo) ? hi : lo;
      if (Between(v, a, o, d, s)) RecordSurfaceHit(hits, ray, obj, 0, s + tb, 0, 0);
      return;
    }
    if (Between(v, a, o, d, s1)) RecordSurfaceHit(hits, ray, obj, 0, s1 + tb, 0, 0);
    if (!hits->done && Between(v, a, o, d, s2)) RecordSurfaceHit(hits, ray, obj, 0, s2 + tb, 0, 0);
  }
};

void ShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint* p,
                     KtVector* geo_normal, KtVector* normal, KtVector*, KtVector*, uint8_t, float, HitData*) {
  const ConeValues* v = ShapeValues<ConeValues>(hit->robj.node);
  const KtVector a = Sub(v->bottom, v->top), pt = Sub(*p, v->top);
  const float a2 = Dot(a, a), h = Dot(pt, a), dr = v->bottom_radius - v->top_radius;
  const KtVector r = Sub(Scale(pt, a2), Scale(a, h));
  // r is the offset from the axis times a2; the second term tilts it towards the narrower end. At
  // (0.25, 0, 0) on the default cone this gives (0.25, 0, 0.125) before normalising.
  const KtVector n = Normalize(Sub(Scale(r, a2), Scale(a, std::sqrt(Dot(r, r)) * dr)));
  *geo_normal = n;
  *normal = n;
}

// The box of the ends rounded outward, which the accelerators test.
void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const ConeValues* v = ShapeValues<ConeValues>(node);
  const KtPoint t = v->top, b = v->bottom;
  // Double radii keep the sums in double, leaving the rounding to float to FloatDown and FloatUp.
  const double rt = v->top_radius, rb = v->bottom_radius;
  *out = {{FloatDown(std::fmin(t.x - rt, b.x - rb)), FloatDown(std::fmin(t.y - rt, b.y - rb)),
           FloatDown(std::fmin(t.z - rt, b.z - rb))},
          {FloatUp(std::fmax(t.x + rt, b.x + rb)), FloatUp(std::fmax(t.y + rt, b.y + rb)),
           FloatUp(std::fmax(t.z + rt, b.z + rb))}};
}

void Initialize(KtNode* node, void*) { SimpleInitialize(node, KI_SHAPE_CONE); }

const KtCommonMethods kCommon = {Parameters, Initialize, ShapeCommonUpdateMethod, nullptr};
const KtShapeMethods kShape = {ShadingGeometry,         Bounds,  NoUvAtHit, SimpleUserDataContext,
                               SimpleCreateAccel<Cone>, nullptr, nullptr,   nullptr};

}  // namespace

// A const at namespace scope is local to its source file unless declared extern first, so this
// line lets other files link to the table.
extern const KtNodeMethods kConeMethods;
const KtNodeMethods kConeMethods = {&kCommon, &kShape};

}  // namespace kivrel
