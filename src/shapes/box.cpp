// box: the axis-aligned box [min, max] in object space; with a positive "step_size" a volume
// container instead of a surface.
#include <cmath>
#include <cstddef>

#include "math/bbox.h"
#include "math/matrix.h"
#include "shapes/simple_shape.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

struct BoxValues {
  KtShapeValueHead head;
  KtPoint min;
  KtPoint max;
  float step_size;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPnt(params, offsetof(BoxValues, min), "min", -0.5f, -0.5f, -0.5f);
  KiNodeParamPnt(params, offsetof(BoxValues, max), "max", 0.5f, 0.5f, 0.5f);
  KiNodeParamFlt(params, offsetof(BoxValues, step_size), "step_size", 0.0f);
  // Both corners shape the bounds, so a change to either calls for a rebuild; step_size leaves the
  // bounds as they are and is not marked.
  MarkTriggersRebuild(mds, "min");
  MarkTriggersRebuild(mds, "max");
  DeclareShapeTypeMetadata(mds, int(sizeof(BoxValues)));
}

struct Box {
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    const BoxValues* v = ShapeValues<BoxValues>(obj->node);
    const KtBBox box = {v->min, v->max};
    float t0 = ray->mindist, t1 = hits->max_t;
    if (!BBoxRayIntersect(&ray->origin, &ray->dir, &box, &t0, &t1)) return;
    // A container reports the whole stretch from t0 to t1 as one volume interval and no surface
    // hits. The test also guards the division: a step of 0.1 gives 10 steps per unit length.
    if (v->step_size > 0) {
      AddVolumeIsection(hits, ray->tid, ray, obj, 0, t0, t1, 1.0f / v->step_size);
      return;
    }
    // One of the two crossings is then the starting point itself, which rounding may place
    // slightly before or after zero. The crossing nearer zero is dropped: t0 = 0.000001 and t1 = 2
    // record only 2.
    if (StartsOnObject(obj, ray)) {
      RecordSurfaceHit(hits, ray, obj, 0, std::fabs(t1) < std::fabs(t0) ? t0 : t1, 0, 0);
      return;
    }
    RecordSurfaceHit(hits, ray, obj, 0, t0, 0, 0);
    // Recording the entry may already have completed the list, so done is read again before the
    // exit is added.
    if (!hits->done) RecordSurfaceHit(hits, ray, obj, 0, t1, 0, 0);
  }
};

// Faces as (axis, side): side 0 the minimum, 1 the maximum; -1 none.
struct Face {
  int axis = -1;
  int side = 0;
};

float Comp(const KtVector& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

// The face the ray meets most head-on among those the point lies on within the tolerances;
// later axes win only with a strictly larger direction component.
Face PickFace(const float near_min[3], const float near_max[3], const float e[3], const KtVector& d) {
  Face f;
  for (int a = 0; a < 3; ++a) {
    const bool lo = e[a] >= near_min[a], hi = e[a] >= near_max[a];
    const float da = std::fabs(Comp(d, a));
    // The axis test comes first because Comp would answer axis -1 with the z component. With
    // direction (0.6, 0.8, 0) on an edge shared by an x and a y face, y wins; on a tie x stays.
    auto takes = [&] { return f.axis < 0 || da > std::fabs(Comp(d, f.axis)); };
    if (a == 0) {
      // The box is so thin here that both sides match; the ray's sign then picks the side it
      // enters through, the minimum when travelling towards positive x.
      if (lo && hi)
        f = {0, Comp(d, 0) >= 0 ? 0 : 1};
      else if (lo)
        f = {0, 0};
      else if (hi)
        f = {0, 1};
      continue;
    }
    if (lo && takes()) f = {a, 0};
    if (hi) {
      // The minimum side of this axis has just been taken and the maximum matches too, so
      // direction decides again. takes() could not, as an axis is never strictly larger than
      // itself.
      if (f.axis == a && f.side == 0)
        f = {a, Comp(d, a) >= 0 ? 0 : 1};
      else if (takes())
        f = {a, 1};
    }
  }
  return f;
}

// The fallback without tolerances: it starts from a valid face, so its result always has an axis,
// and ties keep the earlier face.
Face NearestFace(const float near_min[3], const float near_max[3]) {
  Face f{0, 0};
  float best = near_min[0];
  for (int a = 0; a < 3; ++a) {
    if (near_min[a] < best) f = {a, 0}, best = near_min[a];
    if (near_max[a] < best) f = {a, 1}, best = near_max[a];
  }
  return f;
}

void ShadingGeometry(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                     const KtPoint* p, KtVector* geo_normal, KtVector* normal, KtVector*, KtVector*, uint8_t,
                     float, HitData*) {
  const BoxValues* v = ShapeValues<BoxValues>(hit->robj.node);
  // Tolerances belong to the object's axes, so the direction is taken into object space.
  const KtVector d = world_to_object ? TransformVector(*world_to_object, *ray_dir) : *ray_dir;
  const KtVector td = Scale(d, hit->t);
  // The error of the hit point grows with the distance travelled, so each axis gets a tolerance in
  // proportion: 1000 units along x allow about 0.00048. An axis the ray does not move along gets 0
  // and matches only an exact coordinate.
  float e[3] = {std::fabs(td.x) * 4.76837158203125e-07f, std::fabs(td.y) * 4.76837158203125e-07f,
                std::fabs(td.z) * 4.76837158203125e-07f};
  const float near_min[3] = {std::fabs(v->min.x - p->x), std::fabs(v->min.y - p->y),
                             std::fabs(v->min.z - p->z)};
  const float near_max[3] = {std::fabs(v->max.x - p->x), std::fabs(v->max.y - p->y),
                             std::fabs(v->max.z - p->z)};
  Face f;
  // Tolerances double until a face matches: a gap of 0.000003 against 0.000001 is met in the third
  // round, at 0.000004. Zero tolerances never grow, hence the limit on rounds.
  for (int round = 0; round < 64 && f.axis < 0; ++round) {
    f = PickFace(near_min, near_max, e, d);
    for (float& x : e) x *= 2;
  }
  if (f.axis < 0) f = NearestFace(near_min, near_max);
  KtVector n = {0, 0, 0};
  // The normal points out of the box whichever way the ray travels, and a flat face has the same
  // geometric and shading normal.
  const float s = f.side ? 1.0f : -1.0f;
  (f.axis == 0 ? n.x : f.axis == 1 ? n.y : n.z) = s;
  *geo_normal = n;
  *normal = n;
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const BoxValues* v = ShapeValues<BoxValues>(node);
  *out = {v->min, v->max};
}

void Initialize(KtNode* node, void*) { SimpleInitialize(node, KI_SHAPE_BOX); }

const KtCommonMethods kCommon = {Parameters, Initialize, ShapeCommonUpdateMethod, nullptr};
const KtShapeMethods kShape = {ShadingGeometry,        Bounds,  NoUvAtHit, SimpleUserDataContext,
                               SimpleCreateAccel<Box>, nullptr, nullptr,   nullptr};

}  // namespace

extern const KtNodeMethods kBoxMethods;
const KtNodeMethods kBoxMethods = {&kCommon, &kShape};

}  // namespace kivrel
