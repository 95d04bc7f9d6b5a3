// sphere: centre and radius, each of which may be motion-keyed over "deform_time_samples";
// with a positive "step_size" a volume container instead of a surface.
#include <cmath>
#include <cstddef>

#include "ki/array.h"
#include "ki/msg.h"
#include "ki/shader_globals.h"
#include "math/bbox.h"
#include "math/fast_math.h"
#include "shapes/simple_shape.h"
#include "trace/hit_data.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

// The head must stay first, because ShapeHead casts the same parameter block to it. The other
// members are bound to their parameters by offset in Parameters.
struct SphereValues {
  KtShapeValueHead head;
  KtArray* center;
  KtArray* radius;
  float step_size;
};

// The gate before any element is read: the type must match because the typed readers used below
// expect it.
bool Usable(const KtArray* a, uint8_t type) { return a && a->data && a->nelements > 0 && a->type == type; }

// An unusable array falls back to the origin here and to radius 0 below, so a bad later edit does
// not lead to a read through a null or empty array.
KtPoint CenterAt(const SphereValues* v, float f) {
  return Usable(v->center, KI_TYPE_POINT) ? KiArrayInterpolatePnt(v->center, f, 0) : KtPoint{0, 0, 0};
}
float RadiusAt(const SphereValues* v, float f) {
  return Usable(v->radius, KI_TYPE_FLOAT) ? KiArrayInterpolateFlt(v->radius, f, 0) : 0.0f;
}

// u runs once round the y axis from +x through -z; v from the bottom pole to the top one. A
// point at the centre (radius 0) has (0, 0).
void SphereUv(const KtVector& q, float* u, float* v) {
  const float len = std::sqrt(Dot(q, q));
  if (!(len > 0)) {
    *u = *v = 0;
    return;
  }
  float c = -q.y / len;
  // Rounding can push the quotient just past 1, where acos would return NaN.
  c = c > 1 ? 1 : c < -1 ? -1 : c;
  *v = std::acos(c) * 0.31830987f;
  // The scale turns a half turn into 0.5, and negative angles are moved up by one turn: q = (0, 0,
  // -1) gives 0.25, while q = (0, 0, 1) gives -0.25 and so 0.75.
  float a = fast_atan2f(-q.z, q.x) * 0.15915494f;
  *u = a < 0 ? a + 1.0f : a;
}

struct Sphere {
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    const KtNode* node = obj->node;
    const SphereValues* v = ShapeValues<SphereValues>(node);
    const float f = DeformKeyFraction(node, ray->time);
    const float r = RadiusAt(v, f);
    const KtPoint c = CenterAt(v, f);
    const KtVector l = Sub(c, ray->origin);
    // The direction need not have unit length. Distances are worked out along the unit vector u
    // and divided by len at the end to become ray parameters. Origin (0, 0, -3), direction (0, 0,
    // 2) and a unit sphere at the origin give tca = 3, h = 1 and t = 1 and 2, which are the points
    // z = -1 and z = 1.
    const float len = std::sqrt(Dot(ray->dir, ray->dir));
    const KtVector u = Scale(ray->dir, 1.0f / len);
    const float tca = Dot(l, u);
    // Squaring the perpendicular part directly avoids subtracting two large, nearly equal squares
    // when the origin is far from the sphere.
    const KtVector perp = Sub(l, Scale(u, tca));
    const float h2 = r * r - Dot(perp, perp);
    // Written as a negation so that NaN counts as a miss too. A grazing ray, with h2 = 0, passes
    // and yields two equal crossings.
    if (!(h2 >= 0)) return;
    const float h = std::sqrt(h2);
    const float t[2] = {(tca - h) / len, (tca + h) / len};
    float uu[2], vv[2];
    for (int i = 0; i < 2; ++i) {
      const KtPoint p = Add(ray->origin, Scale(ray->dir, t[i]));
      SphereUv(Sub(p, c), &uu[i], &vv[i]);
    }
    // A volume is recorded as one span between both crossings, so it must return before the
    // surface cases.
    if (v->step_size > 0) {
      AddVolumeIsection(hits, ray->tid, ray, obj, 0, t[0], t[1], 1.0f / v->step_size);
      return;
    }
    if (StartsOnObject(obj, ray)) {
      // The origin lies on the sphere, so the crossing nearer to zero is the starting point itself
      // and would be a false self-hit. The other is recorded: t = {-0.0001, 2} picks 2, and t =
      // {-2, 0.0001} picks -2, which lies behind the origin.
      const int i = std::fabs(t[0]) <= std::fabs(t[1]) ? 1 : 0;
      RecordSurfaceHit(hits, ray, obj, 0, t[i], uu[i], vv[i]);
      return;
    }
    RecordSurfaceHit(hits, ray, obj, 0, t[0], uu[0], vv[0]);
    // The nearer crossing may already have finished the list, in which case the farther one must
    // not be added.
    if (!hits->done) RecordSurfaceHit(hits, ray, obj, 0, t[1], uu[1], vv[1]);
  }
};

// The normal comes from the hit point and the centre at the ray's time, so the radius is not
// needed. Both tangents are unit directions that follow the uv layout of SphereUv: at n = (1, 0,
// 0) dp_du is (0, 0, -1) and dp_dv is (0, 1, 0).
void ShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint* p,
                     KtVector* geo_normal, KtVector* normal, KtVector* dp_du, KtVector* dp_dv, uint8_t,
                     float time, HitData*) {
  const KtNode* node = hit->robj.node;
  const SphereValues* v = ShapeValues<SphereValues>(node);
  const KtVector n = Normalize(Sub(*p, CenterAt(v, DeformKeyFraction(node, time))));
  *geo_normal = n;
  *normal = n;
  const float s2 = n.x * n.x + n.z * n.z;
  // At a pole the direction round the axis is undefined and k would divide by zero, so a fixed
  // pair of tangents is used.
  if (s2 < 1.2e-38f) {
    *dp_du = {1, 0, 0};
    *dp_dv = {0, 0, -n.y};
    return;
  }
  const float k = 1.0f / std::sqrt(s2);
  *dp_du = {n.z * k, 0, -n.x * k};
  *dp_dv = {-n.x * n.y * k, std::sqrt(std::fmax(0.0f, 1 - n.y * n.y)), -n.y * n.z * k};
}

// With the top bit of key set the result is the union over all keys; otherwise it is the box of
// that one key. Unusable arrays give an empty box.
void Bounds(const KtNode* node, KtBBox* out, uint32_t key) {
  const SphereValues* v = ShapeValues<SphereValues>(node);
  KtBBox box = kEmptyBBox;
  if (!Usable(v->center, KI_TYPE_POINT) || !Usable(v->radius, KI_TYPE_FLOAT)) {
    *out = box;
    return;
  }
  const uint32_t ck = v->center->nkeys, rk = v->radius->nkeys;
  const uint32_t n = ck > rk ? ck : rk;
  const uint32_t first = key & 0x80000000u ? 0 : key, last = key & 0x80000000u ? n : key + 1;
  for (uint32_t k = first; k < last; ++k) {
    // The array with fewer keys repeats its last one: with one centre key and three radius keys, k
    // = 2 reads centre key 0 and radius key 2. Multiplying by nelements lands on the first element
    // of the key.
    const KtPoint c = KiArrayGetPntFunc(v->center, (k < ck ? k : ck - 1) * v->center->nelements, "?", 0);
    const float r = KiArrayGetFltFunc(v->radius, (k < rk ? k : rk - 1) * v->radius->nelements, "?", 0);
    const double dr = r;
    // The sums are made in double and rounded outward, so that the float box cannot cut into the
    // sphere.
    box = BBoxUnion(box, KtBBox{{FloatDown(c.x - dr), FloatDown(c.y - dr), FloatDown(c.z - dr)},
                                {FloatUp(c.x + dr), FloatUp(c.y + dr), FloatUp(c.z + dr)}});
  }
  *out = box;
}

void UvAtHit(const KtNode*, uint32_t, float* u_out, float* v_out, float u, float v, HitData*) {
  *u_out = u;
  *v_out = v;
}

// The normal changes as the point does, divided by the radius in world units; its sign
// follows the facing flip of the normal.
void HitNormals(KtShaderGlobals* sg) {
  const SphereValues* v = ShapeValues<SphereValues>(sg->object);
  const float* row = sg->object_to_world[0];
  const float scale = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
  const float r = RadiusAt(v, DeformKeyFraction(sg->object, sg->time)) * scale;
  // Any difference between the two normals counts as flipped. A radius of 2 under a scale of 3
  // then gives d = -6, and the normal derivatives are the point derivatives divided by -6.
  const bool front = sg->geo_normal.x == sg->geo_normal_facing.x &&
                     sg->geo_normal.y == sg->geo_normal_facing.y &&
                     sg->geo_normal.z == sg->geo_normal_facing.z;
  const float d = (front ? 1.0f : -1.0f) * r;
  // A zero radius has no finite curvature; zero derivatives avoid the division.
  if (!(d != 0)) {
    sg->dn_dx = sg->dn_dy = {0, 0, 0};
    return;
  }
  sg->dn_dx = Scale(sg->dp_dx, 1.0f / d);
  sg->dn_dy = Scale(sg->dp_dy, 1.0f / d);
}

// The larger count wins, in step with the key range in Bounds; a missing array counts as 0.
uint32_t DeformKeys(const KtNode* node) {
  const SphereValues* v = ShapeValues<SphereValues>(node);
  const uint32_t ck = v->center ? v->center->nkeys : 0, rk = v->radius ? v->radius->nkeys : 0;
  return ck > rk ? ck : rk;
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, offsetof(SphereValues, center), "center",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, 0, 0}));
  KiNodeParamArray(params, offsetof(SphereValues, radius), "radius", KiArray(1, 1, KI_TYPE_FLOAT, 0.5));
  KiNodeParamFlt(params, offsetof(SphereValues, step_size), "step_size", 0.0f);
  // Bounds depends on the centre and radius, so changing either must trigger a rebuild. The step
  // size does not enter the box and is left unmarked.
  MarkTriggersRebuild(mds, "center");
  MarkTriggersRebuild(mds, "radius");
  DeclareShapeTypeMetadata(mds, int(sizeof(SphereValues)));
}

// An array that holds no element would be read past its end, at initialisation or after a
// later change alike.
bool Sound(const KtNode* node) {
  const SphereValues* v = ShapeValues<SphereValues>(node);
  if (Usable(v->center, KI_TYPE_POINT) && Usable(v->radius, KI_TYPE_FLOAT)) return true;
  KiMsgError("empty sphere object");
  return false;
}

void Initialize(KtNode* node, void*) {
  // Leaving here skips the common initialisation, so a rejected node gets no shape record from it;
  // Update relies on that.
  if (!Sound(node)) return;
  const SphereValues* v = ShapeValues<SphereValues>(node);
  // A single key is constant over time and goes with any count, so only unequal counts above one,
  // such as 2 and 3, are reported. Initialisation still goes on, as Bounds can pad the shorter
  // array.
  if (v->center->nkeys != 1 && v->radius->nkeys != 1 && v->center->nkeys != v->radius->nkeys)
    KiMsgError("[%s] %s: sphere parameters don't have the same number of motion keys",
               node->getNodeEntry()->name.c_str(), NodeName(node));
  SimpleInitialize(node, KI_SHAPE_SPHERE);
}

void Update(KtNode* node, void*) {
  // Only a node that has its record is checked again, so one rejected at initialisation does not
  // repeat the error at each update. The result is not needed: the readers above have their own
  // fallbacks, and the common update runs either way.
  if (ShapeDataOf(node)) Sound(node);
  ShapeCommonUpdate(node);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, nullptr};
const KtShapeMethods kShape = {ShadingGeometry,           Bounds,     UvAtHit, SimpleUserDataContext,
                               SimpleCreateAccel<Sphere>, HitNormals, nullptr, DeformKeys};

}  // namespace

// A const object at namespace scope has internal linkage in C++; this prior declaration makes the
// table visible to other source files.
extern const KtNodeMethods kSphereMethods;
const KtNodeMethods kSphereMethods = {&kCommon, &kShape};

}  // namespace kivrel
