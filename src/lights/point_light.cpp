// point_light: light from a point or, with a radius, from a sphere, sampled through the cone
// the sphere subtends at the shading point. Its position may move over its own keys.
#include <cmath>
#include <cstddef>
#include <numbers>

#include "ki/array.h"
#include "ki/params.h"
#include "ki/shader_globals.h"
#include "lights/light_common.h"
#include "math/bbox.h"

namespace kivrel {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

struct PointLocal {
  LightLocal common;
  KtArray* world_positions;
};

struct PointLightValues {
  LightData head;
  KtArray* position;
  float radius;
  uint8_t decay_type;
  const KtArray* world_positions;  // borrowed from the local data
};
static_assert(sizeof(PointLightValues) == 192);

// What every sample of one shading point shares.
struct PointRecord {
  KtPoint position;
  KtVector w;  // unit, from the shading point toward the light
  KtVector a, b;
  float one_minus_cos;  // of the cone the sphere subtends; 0 for a point
  float scale;
  float d;  // distance to the light position
};
static_assert(sizeof(PointRecord) == 15 * sizeof(float));

const PointLightValues* Values(const KtNode* light) { return LightValues<const PointLightValues>(light); }
bool AreaSampled(const PointLightValues* v) { return v->head.light_flags & LIGHT_AREA_SAMPLED; }

KtPoint PositionAt(const PointLightValues* v, float time) {
  const KtArray* w = v->world_positions;
  if (w->nkeys < 2) return static_cast<const KtPoint*>(w->data)[0];
  return KiArrayInterpolatePnt(w, LightKeyFraction(&v->head, time), 0);
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, offsetof(PointLightValues, position), "position",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, 0, 0}));
  KiNodeParamFlt(params, offsetof(PointLightValues, radius), "radius", 0.0f);
  DeclareDecayType(params, offsetof(PointLightValues, decay_type));
  DeclareLightTypeMetadata(mds, int(sizeof(PointLightValues)));
}

void Initialize(KtNode* light, void* values) {
  auto* v = static_cast<PointLightValues*>(values);
  ResetLightHead(&v->head, kLightPoint);
  v->world_positions = nullptr;
  LightLocalCreate(light, sizeof(PointLocal));
}

// The bounds of the keys, grown by the distance at which the light falls below the low-light
// threshold; the sphere's own radius is taken off, since its surface is where light leaves.
void SetReach(PointLightValues* v, const KtArray* world) {
  const float r2 = v->radius * v->radius;
  const float reach =
      !v->head.params.normalize && AreaSampled(v) ? kPi * r2 * v->head.reach_squared : v->head.reach_squared;
  const float d2 = std::fmax(0.0f, reach - r2);
  const float d = std::sqrt(d2);
  KtBBox box = kEmptyBBox;
  const auto* keys = static_cast<const KtPoint*>(world->data);
  for (uint32_t k = 0; k < world->nkeys; ++k) box = KiBBoxUnion(box, KtBBox{keys[k], keys[k]});
  v->head.reach_squared = d2;
  v->head.influence_box = {{box.min.x - d, box.min.y - d, box.min.z - d},
                           {box.max.x + d, box.max.y + d, box.max.z + d}};
}

void Update(KtNode* light, void* values) {
  auto* v = static_cast<PointLightValues*>(values);
  auto* local = LightLocalOf<PointLocal>(light);
  if (!local) return;
  UpdateLightCommon(light, v->radius > 0, true, &local->common);
  KiArrayDestroy(local->world_positions);
  local->world_positions = TransformLightArray(light, "position", v->position, v->head.params.matrix,
                                               LightArrayKind::kPoints, true);
  v->world_positions = local->world_positions;
  if (!local->world_positions) {
    v->head.light_flags &= uint8_t(~(LIGHT_ENABLED | LIGHT_VOLUMES));
    return;
  }
  SetReach(v, local->world_positions);
}

void Finish(KtNode* light) {
  auto* v = static_cast<PointLightValues*>(light->values);
  if (auto* local = LightLocalOf<PointLocal>(light)) KiArrayDestroy(local->world_positions);
  v->world_positions = nullptr;
  LightLocalDestroy(light);
}

// The sphere's cone: its samples share the frame, and its measure sets their density. A cone
// too small to sample is lit as a point.
void PrepareSphere(const PointLightValues* v, const KtShaderGlobals* sg, PointRecord* r) {
  LightConeFrame(r->w, &r->a, &r->b);
  const float s = v->radius / r->d;
  r->one_minus_cos = 1.0f - std::sqrt(std::fmax(0.0f, 1.0f - s * s));
  const float area = LightConeSolidAngle(r->one_minus_cos);
  const float si = v->head.scaled_intensity;
  if (area <= kSmallestLightCone) {
    r->scale = v->head.params.normalize ? si / (r->d * r->d) : si * area;
    LightClearAreaSampled(sg);
  } else {
    r->scale = v->head.params.normalize ? si / (area * r->d * r->d) : si;
  }
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  const PointLightValues* v = Values(light);
  if (!v->world_positions) return false;
  const KtPoint p = PositionAt(v, sg->time);
  const KtVector to_light = p - sg->point;
  if (sg->hemisphere_lighting && sg->context_kind == KI_CTX_SURFACE &&
      Dot(sg->normal_facing, to_light) < -v->radius)
    return false;
  const float d = Length(to_light);
  // A point exactly at the light has no direction toward it.
  if (!(d > 0)) return false;
  auto* r = static_cast<PointRecord*>(LightPointRecord(sg, sizeof(PointRecord)));
  if (!r) return false;
  r->position = p;
  r->d = d;
  r->w = to_light / d;
  if (AreaSampled(v))
    PrepareSphere(v, sg, r);
  else
    r->scale = v->head.scaled_intensity / (d * d);
  *data = r;
  return true;
}

bool Sample(const KtNode* light, const KtShaderGlobals*, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const PointLightValues* v = Values(light);
  const auto* r = static_cast<const PointRecord*>(data);
  if (!r) return false;
  *dir = SampleLightConeOrCentre(AreaSampled(v), r->w, r->a, r->b, r->one_minus_cos, pair, density);
  *distance = r->d;
  *radiance = v->head.linear_color * r->scale;
  return true;
}

bool EvalRay(const KtNode* light, uint8_t, void* data, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const PointLightValues* v = Values(light);
  const auto* r = static_cast<const PointRecord*>(data);
  if (!r || r->one_minus_cos == 0) return false;
  const float c = Dot(r->w, ray->dir);
  if (1.0f - c > r->one_minus_cos || !(c > 0)) return false;
  const KtPoint closest = ray->origin + ray->dir * (c * r->d);
  const KtVector miss = closest - r->position;
  if (Dot(miss, miss) > v->radius * v->radius) return false;
  const float area = LightConeSolidAngle(r->one_minus_cos);
  *distance = r->d / c;
  float scale = v->head.scaled_intensity;
  if (v->head.params.normalize) scale /= *distance * *distance * area;
  *radiance = v->head.linear_color * scale;
  *density = 1.0f / area;
  return true;
}

bool VolumeSegment(const KtNode* light, uint8_t, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float time) {
  const PointLightValues* v = Values(light);
  if (!v->world_positions) return false;
  const KtPoint p = PositionAt(v, time);
  float near = 0, far = 0;
  if (!LightReachSphere(*origin, *dir, p, v->head.reach_squared, length, &near, &far)) return false;
  *t0 = std::fmax(0.0f, near);
  *t1 = std::fmin(far, length);
  *position = p;
  return *t0 < *t1;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kPointLightMethods;
const KtNodeMethods kPointLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
