// cylinder_light: the open side wall of a right circular cylinder between "bottom" and "top",
// each with one element per motion key, emitting its colour uniformly outward. A shading point
// sees the arc of the wall that faces it, and the light samples that arc alone, uniformly in
// angle and in height. Without a radius there is no wall: the light is then a point light at
// "bottom", with the point light's fall-off.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ki/array.h"
#include "ki/math.h"
#include "ki/msg.h"
#include "ki/shader.h"
#include "ki/shader_globals.h"
#include "lights/area_light_support.h"
#include "lights/light_common.h"
#include "math/bbox.h"
#include "math/vector.h"
#include "scene/node.h"

namespace kivrel {
namespace {

constexpr float kPi = 3.1415927f;

constexpr float kTwoPi = 6.2831855f;

// What every sample of one shading point shares.
struct CylinderLightState {
  float scale;  // of linear_color
  KtPoint bottom, top;
  float height, total_area;
  float arc_area;                 // of the arc of the wall that faces the point
  KtVector tangent_u, tangent_v;  // across the axis, as long as the radius; u toward the point
  KtVector axis;                  // top - bottom
  float half_angle;               // of the facing arc, in radians
};

struct CylinderLightData {
  LightData light;
  KtArray* bottom;
  KtArray* top;
  float radius;
  uint8_t decay_type;
  const KtArray* world_bottom;  // owned by the local data
  const KtArray* world_top;
  KtVector axis;  // of a cylinder without motion
  float height;
  float total_area;
};
static_assert(sizeof(CylinderLightData) == 232, "the cylinder light's value block is declared as 232 bytes");

enum World { kBottom, kTop };

const CylinderLightData* Values(const KtNode* light) { return LightValues<const CylinderLightData>(light); }

bool AreaSampled(const CylinderLightData* v) { return v->light.light_flags & LIGHT_AREA_SAMPLED; }

// Either end may move; the other then keeps its last key.
bool Moving(const CylinderLightData* v) { return v->world_bottom->nkeys > 1 || v->world_top->nkeys > 1; }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  DeclareLightTypeMetadata(mds, int(sizeof(CylinderLightData)));
  KiNodeParamArray(params, offsetof(CylinderLightData, bottom), "bottom",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, -1, 0}));
  KiNodeParamArray(params, offsetof(CylinderLightData, top), "top",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, 1, 0}));
  KiNodeParamFlt(params, offsetof(CylinderLightData, radius), "radius", 1.0f);
  DeclareDecayType(params, offsetof(CylinderLightData, decay_type));
}

void ClearDerived(CylinderLightData* v) {
  v->world_bottom = v->world_top = nullptr;
  v->axis = {0, 0, 0};
  v->height = v->total_area = 0;
}

void Initialize(KtNode* node, void* values) {
  auto* v = static_cast<CylinderLightData*>(values);
  ResetLightHead(&v->light, kLightCylinder);
  ClearDerived(v);
  LightLocalCreate(node, sizeof(KeyedLightLocal));
}

void Finish(KtNode* node) {
  DestroyKeyedLightLocal(node);
  ClearDerived(LightValues<CylinderLightData>(node));
}

bool MakeWorldKeys(KtNode* node, CylinderLightData* v, KeyedLightLocal* local) {
  for (KtArray*& a : local->world) {
    KiArrayDestroy(a);
    a = nullptr;
  }
  const KtArray* matrix = v->light.params.matrix;
  local->world[kBottom] =
      TransformLightArray(node, "bottom", v->bottom, matrix, LightArrayKind::kPoints, false);
  local->world[kTop] = TransformLightArray(node, "top", v->top, matrix, LightArrayKind::kPoints, false);
  CollapseStillKeys(local->world[kBottom], local->world[kTop]);
  v->world_bottom = local->world[kBottom];
  v->world_top = local->world[kTop];
  return v->world_bottom && v->world_top;
}

// The ends of key k; an end with fewer keys gives its last.
bool EndsAtKey(const KtNode* node, const CylinderLightData* v, uint32_t k, KtPoint* b, KtPoint* t) {
  return LightArrayPoint(node, "bottom", v->world_bottom, 0, k, b) &&
         LightArrayPoint(node, "top", v->world_top, 0, k, t);
}

// The reach follows the disk's rule with the projected area 2 r h as the size; the box holds,
// around both ends, the disk of the reach across the axis and the reach along it.
struct Reach {
  KtBBox box = kEmptyBBox;
  float m = 0;
};

void AddKey(const CylinderLightData* v, const KtPoint& b, const KtPoint& t, Reach* reach) {
  const KtVector a = t - b;
  const float h = Length(a);
  const KtVector u = h > 0 ? a / h : KtVector{0, 0, 0};
  const float r2 = v->light.reach_squared, size = 2 * v->radius * h;
  float m = v->light.params.normalize || !AreaSampled(v) ? r2 - size / kPi : (r2 - 1 / kPi) * size;
  m = BoundedReach(std::fmax(0.0f, m));
  reach->m = std::fmax(reach->m, m);
  const float s = std::sqrt(m) + v->radius;
  const KtVector along = (0.6204f * s) * u;
  const KtVector e =
      s * KtVector{Length(Cross(u, {1, 0, 0})), Length(Cross(u, {0, 1, 0})), Length(Cross(u, {0, 0, 1}))};
  for (const KtPoint& p : {b, t})
    for (const KtVector& d : {along, -along, e, -e})
      reach->box = KiBBoxUnion(reach->box, KtBBox{p + d, p + d});
}

// A point at the bottom's keys reaches as far as a point light does.
void AddPointKey(const CylinderLightData* v, const KtPoint& b, Reach* reach) {
  const float m = BoundedReach(v->light.reach_squared), s = std::sqrt(m);
  reach->m = m;
  reach->box = KiBBoxUnion(reach->box, KtBBox{b - KtVector{s, s, s}, b + KtVector{s, s, s}});
}

void Update(KtNode* node, void* values) {
  auto* v = static_cast<CylinderLightData*>(values);
  KeyedLightLocal* local = LightLocalOf<KeyedLightLocal>(node);
  UpdateLightCommon(node, v->radius > 0, false, local ? &local->common : nullptr);
  v->axis = {0, 0, 0};
  v->height = v->total_area = 0;
  if (!local || !MakeWorldKeys(node, v, local)) {
    DisableLight(&v->light);
    return;
  }
  if (!AreaSampled(v)) {
    KiMsgWarning("[cylinder_light] %s: radius %g is not above 0, lit as a point light at its bottom",
                 NodeName(node), double(v->radius));
    Reach reach;
    KtPoint b;
    for (uint32_t k = 0; k < v->world_bottom->nkeys; ++k)
      if (LightArrayPoint(node, "bottom", v->world_bottom, 0, k, &b)) AddPointKey(v, b, &reach);
    v->light.influence_box = reach.box;
    v->light.reach_squared = reach.m;
    return;
  }
  KtPoint b, t;
  if (!Moving(v) && EndsAtKey(node, v, 0, &b, &t)) {
    v->axis = t - b;
    v->height = Length(v->axis);
    v->total_area = kTwoPi * v->radius * v->height;
  }
  Reach reach;
  const uint32_t keys = std::max(v->world_bottom->nkeys, v->world_top->nkeys);
  for (uint32_t k = 0; k < keys; ++k)
    if (EndsAtKey(node, v, k, &b, &t)) AddKey(v, b, t, &reach);
  v->light.influence_box = reach.box;
  v->light.reach_squared = reach.m;
}

// arccos by the light's polynomial, within 4e-5.
float FastArcCos(float x) {
  const float a = std::fabs(x);
  float r = 0;
  if (a < 1) {
    const float s = 1 - a;
    r = s / std::sqrt(s) * (((-0.020892330f * a + 0.076897502f) * a - 0.21287507f) * a + 1.5707583f);
  }
  return x < 0 ? kPi - r : r;
}

void PlaceAt(const CylinderLightData* v, float time, CylinderLightState* s) {
  if (!Moving(v)) {
    s->bottom = *static_cast<const KtPoint*>(v->world_bottom->data);
    s->top = *static_cast<const KtPoint*>(v->world_top->data);
    s->axis = v->axis;
    s->height = v->height;
    s->total_area = v->total_area;
    return;
  }
  const float f = LightKeyFraction(&v->light, time);
  s->bottom = KiArrayInterpolatePnt(v->world_bottom, f, 0);
  s->top = KiArrayInterpolatePnt(v->world_top, f, 0);
  s->axis = s->top - s->bottom;
  s->height = Length(s->axis);
  s->total_area = kTwoPi * v->radius * s->height;
}

// Both ends lie more than a radius below the point's horizon.
bool BelowHorizon(const CylinderLightData* v, const KtShaderGlobals* sg, const CylinderLightState& s) {
  if (!sg->hemisphere_lighting || sg->context_kind != KI_CTX_SURFACE) return false;
  const KtVector& nf = sg->normal_facing;
  const float p = Dot(nf, sg->point);
  return Dot(nf, s.bottom) - p < -v->radius && Dot(nf, s.top) - p < -v->radius;
}

// As a point light at the bottom: lit above the horizon, falling off with the squared distance.
bool PreparePoint(const CylinderLightData* v, const KtShaderGlobals* sg, CylinderLightState* s) {
  const KtVector to_light = s->bottom - sg->point;
  if (sg->hemisphere_lighting && sg->context_kind == KI_CTX_SURFACE && Dot(sg->normal_facing, to_light) < 0)
    return false;
  const float d = Length(to_light);
  if (!(d > 0)) return false;
  s->scale = v->light.scaled_intensity / (d * d);
  return true;
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  const CylinderLightData* v = Values(light);
  if (!v->world_bottom || !v->world_top) return false;
  auto* s = static_cast<CylinderLightState*>(LightPointRecord(sg, sizeof(CylinderLightState)));
  if (!s) return false;
  PlaceAt(v, sg->time, s);
  if (!AreaSampled(v)) {
    if (!PreparePoint(v, sg, s)) return false;
    *data = s;
    return true;
  }
  // Without an axis there is no wall.
  if (!(s->height > 0) || BelowHorizon(v, sg, *s)) return false;
  const KtVector w = sg->point - s->bottom;
  const float along = Dot(w, s->axis) / (s->height * s->height);
  const float d = Length(sg->point - (s->bottom + along * s->axis));
  // Inside the cylinder or on its wall.
  if (v->radius >= d) return false;
  s->tangent_v = v->radius * Normalize(Cross(w, s->axis));
  s->tangent_u = v->radius * Normalize(Cross(s->axis, s->tangent_v));
  s->half_angle = FastArcCos(v->radius / d);
  s->arc_area = s->height * v->radius * 2 * s->half_angle;
  s->scale = v->light.scaled_intensity;
  if (AreaSampled(v) && v->light.params.normalize) s->scale /= s->total_area;
  *data = s;
  return true;
}

void Toward(const KtPoint& target, const KtPoint& from, KtVector* dir, float* distance) {
  const KtVector d = target - from;
  *distance = Length(d);
  *dir = *distance > 0 ? d / *distance : d;
}

bool Sample(const KtNode* light, const KtShaderGlobals* sg, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const CylinderLightData* v = Values(light);
  const auto* s = static_cast<const CylinderLightState*>(data);
  if (!s) return false;
  if (AreaSampled(v)) {
    const float phi = (2 * pair.x - 1) * s->half_angle;
    const float cp = FastSinPi((1.5707964f + phi) * 0.31830987f), sp = FastSinPi(phi * 0.31830987f);
    const KtVector offset = cp * s->tangent_u + sp * s->tangent_v;
    const KtVector n = Normalize(offset);
    Toward(s->bottom + offset + pair.y * s->axis, sg->point, dir, distance);
    const float c = Dot(n, *dir);
    if (c >= -0.0f) return false;
    *density = *distance * *distance / (-c * s->arc_area);
  } else {
    Toward(s->bottom, sg->point, dir, distance);
  }
  *radiance = s->scale * v->light.linear_color;
  return true;
}

// Only the entering hit of the infinite cylinder counts, so a ray through an open end that
// would meet the inner wall finds nothing.
bool EvalRay(const KtNode* light, uint8_t, void* data, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const CylinderLightData* v = Values(light);
  const auto* s = static_cast<const CylinderLightState*>(data);
  // No ray meets a point.
  if (!s || !AreaSampled(v)) return false;
  const KtPoint& o = ray->origin;
  const KtVector& d = ray->dir;
  const KtVector nv = Cross(d, s->axis);
  const float lnv = Length(nv);
  if (lnv == 0) return false;
  const KtVector e = nv / lnv;
  const KtVector w = o - s->bottom;
  const float dist = std::fabs(Dot(w, e));
  if (v->radius < dist) return false;
  const float tc = -Dot(Cross(w, s->axis), e) / lnv;
  const KtVector across = Normalize(Cross(e, s->axis));
  const float half = std::fabs(std::sqrt(v->radius * v->radius - dist * dist) / Dot(across, d));
  if (ray->mindist > double(tc + half)) return false;
  const float t = tc - half;
  if (!(double(t) > ray->mindist)) return false;
  const KtPoint x = o + t * d;
  if (double(Dot(x, s->axis) - Dot(s->top, s->axis)) > 1e-6 ||
      double(Dot(x, s->axis) - Dot(s->bottom, s->axis)) <= 1e-6)
    return false;
  const KtVector q = x - s->bottom;
  const KtVector n = Normalize(q - (Dot(q, s->axis) / (s->height * s->height)) * s->axis);
  const float c = Dot(n, d);
  if (c >= -0.0f) return false;
  *distance = t;
  *radiance = s->scale * v->light.linear_color;
  *density = t * t / (-c * s->arc_area);
  return true;
}

bool VolumeSegment(const KtNode* light, uint8_t, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float time) {
  const CylinderLightData* v = Values(light);
  if (!v->world_bottom || !v->world_top) return false;
  CylinderLightState s;
  PlaceAt(v, time, &s);
  const KtPoint q = AreaSampled(v) ? 0.5f * (s.bottom + s.top) : s.bottom;
  float tmin, tmax;
  if (!LightReachSphere(*origin, *dir, q, v->light.reach_squared, length, &tmin, &tmax)) return false;
  *t0 = std::fmax(0.0f, tmin);
  *t1 = std::fmin(length, tmax);
  *position = q;
  return *t1 > *t0;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kCylinderLightMethods;
const KtNodeMethods kCylinderLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
