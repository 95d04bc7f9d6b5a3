// spot_light: light from a point, or from a disc of some radius, into a cone along the
// direction from its position toward "look_at". The cone may be elliptical, fade over a
// penumbra or by a cosine power, and a lens radius moves its apex behind the light so that the
// beam leaves a disc of that radius. Filters project the shading point through the spot's
// frame, which its per-point record keeps first.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

#include "ki/array.h"
#include "ki/msg.h"
#include "ki/params.h"
#include "ki/shader_globals.h"
#include "lights/light_common.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "scene/node.h"

namespace kivrel {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDegrees = 0.017453292f;
constexpr float kFar = 1e12f;

// What every sample of one shading point shares; the projection comes first for the filters.
struct SpotRecord {
  SpotProjection projection;
  KtPoint apex;
  KtVector axis;
  KtVector w;  // unit, from the shading point toward the apex
  KtVector e1, e2;
  float d;              // distance to the apex
  float scale;          // radiance per unit colour of each sample
  float lens_distance;  // from the apex to the lens plane along w
  float one_minus_cos;  // of the cone the disc subtends; 0 for a point
  float falloff;        // of the beam's edge at this point
};

struct SpotLocal {
  LightLocal common;
  KtArray* world_positions;
  KtArray* world_directions;
  KtArray* world_ups;
  SpotRecord record_template;  // the frame of the first key
  bool mismatch_reported;
};

struct SpotLightValues {
  LightData head;
  KtArray* position;
  KtArray* look_at;
  KtArray* up;
  float radius;
  float lens_radius;
  float cone_angle;
  float penumbra_angle;
  float cosine_power;
  float aspect_ratio;
  uint8_t decay_type;
  // Derived by update; the arrays are borrowed from the local data.
  const KtArray* world_positions;
  const KtArray* world_directions;
  const KtArray* world_ups;
  float cone;  // full angle in radians
  float apex_offset;
  float k;  // tangent of the half angle
  float cos_half;
  uint8_t key_count;
};
// The declared block leaves room; the frame template lives with what the light owns.
constexpr int kSpotLightStructSize = 416;
static_assert(sizeof(SpotLightValues) <= kSpotLightStructSize);

const SpotLightValues* Values(const KtNode* light) { return LightValues<const SpotLightValues>(light); }
bool AreaSampled(const SpotLightValues* v) { return v->head.light_flags & LIGHT_AREA_SAMPLED; }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, offsetof(SpotLightValues, position), "position",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, 0, 0}));
  KiNodeParamArray(params, offsetof(SpotLightValues, look_at), "look_at",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, 0, -1}));
  KiNodeParamArray(params, offsetof(SpotLightValues, up), "up",
                   KiArray(1, 1, KI_TYPE_VECTOR, KtVector{0, 1, 0}));
  KiNodeParamFlt(params, offsetof(SpotLightValues, radius), "radius", 0.0f);
  KiNodeParamFlt(params, offsetof(SpotLightValues, lens_radius), "lens_radius", 0.0f);
  KiNodeParamFlt(params, offsetof(SpotLightValues, cone_angle), "cone_angle", 65.0f);
  KiNodeParamFlt(params, offsetof(SpotLightValues, penumbra_angle), "penumbra_angle", 0.0f);
  KiNodeParamFlt(params, offsetof(SpotLightValues, cosine_power), "cosine_power", 0.0f);
  KiNodeParamFlt(params, offsetof(SpotLightValues, aspect_ratio), "aspect_ratio", 1.0f);
  DeclareDecayType(params, offsetof(SpotLightValues, decay_type));
  DeclareLightTypeMetadata(mds, kSpotLightStructSize);
}

void ClearDerived(SpotLightValues* v) {
  const size_t from = offsetof(SpotLightValues, world_positions);
  std::memset(reinterpret_cast<unsigned char*>(v) + from, 0, sizeof(SpotLightValues) - from);
}

// The three arrays key for key: a light whose position, look_at and up disagree cannot be
// placed at any time, so it stays dark until they agree.
bool KeysAgree(const KtNode* light, const SpotLightValues* v, SpotLocal* local) {
  const uint32_t n = LightKeyCount(v->position);
  if (LightKeyCount(v->look_at) == n && LightKeyCount(v->up) == n) {
    local->mismatch_reported = false;
    return true;
  }
  if (!local->mismatch_reported)
    KiMsgError("%s: position, look_at and up must have the same number of motion keys", NodeName(light));
  local->mismatch_reported = true;
  return false;
}

void Initialize(KtNode* light, void* values) {
  auto* v = static_cast<SpotLightValues*>(values);
  ResetLightHead(&v->head, kLightSpot);
  ClearDerived(v);
  if (auto* local = static_cast<SpotLocal*>(LightLocalCreate(light, sizeof(SpotLocal))))
    KeysAgree(light, v, local);
}

void ReleaseWorldKeys(SpotLightValues* v, SpotLocal* local) {
  KiArrayDestroy(local->world_positions);
  KiArrayDestroy(local->world_directions);
  KiArrayDestroy(local->world_ups);
  local->world_positions = local->world_directions = local->world_ups = nullptr;
  v->world_positions = v->world_directions = v->world_ups = nullptr;
}

// look_at - position per key, the axis before the matrix carries it into world space.
KtArray* LocalDirections(const KtNode* light, const SpotLightValues* v) {
  const uint32_t n = LightKeyCount(v->position);
  KtArray* out = KiArrayAllocate(1, uint8_t(n), KI_TYPE_VECTOR);
  if (!out) return nullptr;
  for (uint32_t k = 0; k < n; ++k) {
    KtPoint p, at;
    if (!LightArrayPoint(light, "position", v->position, 0, k, &p) ||
        !LightArrayPoint(light, "look_at", v->look_at, 0, k, &at)) {
      KiArrayDestroy(out);
      return nullptr;
    }
    static_cast<KtVector*>(out->data)[k] = at - p;
  }
  return out;
}

bool MakeWorldKeys(const KtNode* light, SpotLightValues* v, SpotLocal* local) {
  const KtArray* m = v->head.params.matrix;
  local->world_positions =
      TransformLightArray(light, "position", v->position, m, LightArrayKind::kPoints, false);
  v->world_positions = local->world_positions;
  if (!local->world_positions) return false;
  KtArray* directions = LocalDirections(light, v);
  if (directions)
    local->world_directions =
        TransformLightArray(light, "look_at", directions, m, LightArrayKind::kVectors, false);
  KiArrayDestroy(directions);
  if (local->world_directions)
    local->world_ups = TransformLightArray(light, "up", v->up, m, LightArrayKind::kVectors, false);
  v->world_directions = local->world_directions;
  v->world_ups = local->world_ups;
  if (!local->world_directions || !local->world_ups) return false;
  if (LightKeysAlike(local->world_positions) && LightKeysAlike(local->world_directions) &&
      LightKeysAlike(local->world_ups))
    local->world_positions->nkeys = local->world_directions->nkeys = local->world_ups->nkeys = 1;
  v->key_count = local->world_positions->nkeys;
  return true;
}

void SetCone(SpotLightValues* v) {
  const float least = v->lens_radius > 0 ? 0.25f : 0.0001f;
  float cone = v->cone_angle > least ? v->cone_angle : least;
  if (cone > 179.9999f) cone = 179.9999f;
  v->cone = cone * kDegrees;
  v->k = std::tan(v->cone / 2);
  v->cos_half = std::cos(v->cone / 2);
  v->apex_offset = v->lens_radius / v->k;
}

// The up vector made perpendicular to the axis; a parallel or zero one is replaced by a fixed
// vector, with a warning.
KtVector PerpendicularUp(const KtNode* light, const KtPoint& p, const KtVector& a, const KtVector& up) {
  const KtVector u = Normalize(Cross(Cross(a, up), a));
  if (!(Length(u) < 1e-6f) && !(std::fabs(Dot(a, u)) > 1e-6f)) return u;
  if (LightParamModified(light, "up"))
    KiMsgWarning("%s: bad UP vector, will use a random vector instead", NodeName(light));
  const KtVector r = (p + KtVector{2.468f, -1.134f, 1.7802f} - KtVector{1, 1, 1}) - p;
  const KtVector fixed = Normalize(r - a * Dot(r, a));
  KiMsgWarning("%s: bad UP vector using %.9g %.9g %.9g", NodeName(light), double(fixed.x), double(fixed.y),
               double(fixed.z));
  return fixed;
}

void FixUps(const KtNode* light, SpotLightValues* v, SpotLocal* local) {
  const auto* p = static_cast<const KtPoint*>(local->world_positions->data);
  const auto* dir = static_cast<const KtVector*>(local->world_directions->data);
  auto* up = static_cast<KtVector*>(local->world_ups->data);
  for (uint32_t k = 0; k < v->key_count; ++k) up[k] = PerpendicularUp(light, p[k], Normalize(dir[k]), up[k]);
}

// The world-to-light matrix: q.x along right, q.y along up, q.z along the axis, from the apex.
void SetFrame(SpotRecord* r, const KtPoint& apex, const KtVector& axis, const KtVector& up) {
  const KtVector right = Normalize(Cross(axis, up));
  const KtVector cols[3] = {right, up, axis};
  KtMatrix& m = r->projection.world_to_light;
  for (int c = 0; c < 3; ++c) {
    m[0][c] = cols[c].x;
    m[1][c] = cols[c].y;
    m[2][c] = cols[c].z;
    m[3][c] = -Dot(apex, cols[c]);
    m[c][3] = 0;
  }
  m[3][3] = 1;
  r->apex = apex;
  r->axis = axis;
}

void SetTemplate(const SpotLightValues* v, SpotLocal* local) {
  SpotRecord& r = local->record_template;
  std::memset(&r, 0, sizeof r);
  const KtPoint p = static_cast<const KtPoint*>(v->world_positions->data)[0];
  const KtVector a = Normalize(static_cast<const KtVector*>(v->world_directions->data)[0]);
  SetFrame(&r, p - a * v->apex_offset, a, static_cast<const KtVector*>(v->world_ups->data)[0]);
  r.projection.k = v->k;
}

// The box of one key: the beam's end cap within the reach, the light itself, and no further
// than the reach from it.
KtBBox KeyBox(const SpotLightValues* v, const KtPoint& p, const KtVector& a, float d) {
  const float disc = d * v->k;
  const KtVector c1 = p + a * d;
  const KtVector e = {disc * std::sqrt(a.y * a.y + a.z * a.z), disc * std::sqrt(a.x * a.x + a.z * a.z),
                      disc * std::sqrt(a.x * a.x + a.y * a.y)};
  const float h = d * FastSinPi(v->cone / 2 / kPi);
  const KtVector c2 = p + a * (d * v->cos_half);
  const KtBBox cap = {
      {std::fmax(c1.x - e.x, c2.x - h), std::fmax(c1.y - e.y, c2.y - h), std::fmax(c1.z - e.z, c2.z - h)},
      {std::fmin(c1.x + e.x, c2.x + h), std::fmin(c1.y + e.y, c2.y + h), std::fmin(c1.z + e.z, c2.z + h)}};
  KtBBox box = KiBBoxUnion(KtBBox{p, p}, IsEmpty(cap) ? kEmptyBBox : cap);
  box.min = {std::fmax(box.min.x, p.x - d), std::fmax(box.min.y, p.y - d), std::fmax(box.min.z, p.z - d)};
  box.max = {std::fmin(box.max.x, p.x + d), std::fmin(box.max.y, p.y + d), std::fmin(box.max.z, p.z + d)};
  return box;
}

// The reach, and a box around the beam of every key, grown by the lens radius so that a tilted
// beam is not cut off where it leaves the lens.
void SetReach(SpotLightValues* v) {
  const float r2 = v->radius * v->radius;
  const float reach =
      !v->head.params.normalize && AreaSampled(v) ? kPi * r2 * v->head.reach_squared : v->head.reach_squared;
  const float d2 = std::fmax(0.0f, reach - r2);
  const float d = std::sqrt(d2);
  v->head.reach_squared = d2;
  KtBBox box = kEmptyBBox;
  const auto* p = static_cast<const KtPoint*>(v->world_positions->data);
  const auto* dir = static_cast<const KtVector*>(v->world_directions->data);
  for (uint32_t k = 0; k < v->key_count; ++k) box = KiBBoxUnion(box, KeyBox(v, p[k], Normalize(dir[k]), d));
  const float g = std::fmax(0.0f, v->lens_radius);
  v->head.influence_box = {{box.min.x - g, box.min.y - g, box.min.z - g},
                           {box.max.x + g, box.max.y + g, box.max.z + g}};
}

void Disable(SpotLightValues* v) { v->head.light_flags &= uint8_t(~(LIGHT_ENABLED | LIGHT_VOLUMES)); }

void Update(KtNode* light, void* values) {
  auto* v = static_cast<SpotLightValues*>(values);
  auto* local = LightLocalOf<SpotLocal>(light);
  if (!local) return;
  UpdateLightCommon(light, v->radius > 0, true, &local->common);
  ReleaseWorldKeys(v, local);
  if (!KeysAgree(light, v, local) || !MakeWorldKeys(light, v, local)) {
    ReleaseWorldKeys(v, local);
    Disable(v);
    return;
  }
  SetCone(v);
  FixUps(light, v, local);
  SetTemplate(v, local);
  SetReach(v);
}

void Finish(KtNode* light) {
  auto* v = static_cast<SpotLightValues*>(light->values);
  if (auto* local = LightLocalOf<SpotLocal>(light)) ReleaseWorldKeys(v, local);
  LightLocalDestroy(light);
}

// The record's frame at the shading time: the template without motion, else interpolated.
KtPoint FrameAt(const KtNode* light, const SpotLightValues* v, float time, SpotRecord* r) {
  *r = LightLocalOf<SpotLocal>(light)->record_template;
  if (v->key_count < 2) return static_cast<const KtPoint*>(v->world_positions->data)[0];
  const float s = LightKeyFraction(&v->head, time);
  const KtPoint p = KiArrayInterpolatePnt(v->world_positions, s, 0);
  const KtVector axis = Normalize(KiArrayInterpolateVec(v->world_directions, s, 0));
  SetFrame(r, p - axis * v->apex_offset, axis, Normalize(KiArrayInterpolateVec(v->world_ups, s, 0)));
  return p;
}

// arctan by the beam's polynomial, on [-1, 1] and folded outside it.
float BeamAtan(float x) {
  auto poly = [](float r) {
    const float r2 = r * r;
    return r * (0.999866f + r2 * (-0.3302995f + r2 * (0.180141f + r2 * (-0.085133f + 0.0208351f * r2))));
  };
  if (std::fabs(x) <= 1) return poly(x);
  return std::copysign(kPi / 2, x) - poly(1 / x);
}

// arccos by the beam's polynomial.
float BeamAcos(float x) {
  if (!(x < 1)) return 0;
  return (1.5707583f + x * (-0.21287507f + x * (0.0768975f - 0.02089233f * x))) * std::sqrt(1 - x);
}

// The angle of the point from the axis, as the elliptical or circular cone measures it; false
// outside an elliptical cone.
bool AngleFromAxis(const SpotLightValues* v, const SpotRecord* r, float c, float* t) {
  if (v->aspect_ratio == 1) {
    *t = BeamAcos(-c);
    return true;
  }
  const float a = v->aspect_ratio < 1 ? 1 / v->aspect_ratio : v->aspect_ratio;
  const float x = v->k * r->projection.x, y = v->k * a * r->projection.y;
  const float rho2 = x * x + y * y;
  if (rho2 > v->k * v->k) return false;
  *t = BeamAtan(std::sqrt(rho2));
  return true;
}

float Falloff(const SpotLightValues* v, float t) {
  if (v->cosine_power != 0) {
    const float f = std::fmax(0.0f, FastSinPi(t / v->cone + 0.5f));
    return v->cosine_power == 1 ? f : std::pow(f, v->cosine_power);
  }
  const float p = v->penumbra_angle * kDegrees;
  const float inner = v->cone / 2 - p;
  if (!(p > 0) || !(t > inner)) return 1;
  const float u = (t - inner) / p;
  return 1 - (3 - 2 * u) * u * u;
}

void Project(SpotRecord* r, const KtPoint& p) {
  const KtPoint q = TransformPoint(r->projection.world_to_light, p);
  if (q.z > 0) {
    r->projection.x = q.x / (q.z * r->projection.k);
    r->projection.y = q.y / (q.z * r->projection.k);
  }
}

// The disc's cone: as the point light's sphere, with the cone of a disc facing the point.
void PrepareDisc(const SpotLightValues* v, const KtShaderGlobals* sg, SpotRecord* r) {
  LightConeFrame(r->w, &r->e1, &r->e2);
  const float s = v->radius / r->d;
  r->one_minus_cos = 1 - 1 / std::sqrt(s * s + 1);
  const float area = LightConeSolidAngle(r->one_minus_cos);
  if (area <= kSmallestLightCone) {
    r->scale = v->head.params.normalize ? r->scale / (r->d * r->d) : r->scale * area;
    LightClearAreaSampled(sg);
  } else if (v->head.params.normalize) {
    r->scale /= area * r->d * r->d;
  }
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  const SpotLightValues* v = Values(light);
  // An aspect ratio of 0 has no cone at all.
  if (!v->world_positions || v->aspect_ratio == 0) return false;
  auto* r = static_cast<SpotRecord*>(LightPointRecord(sg, sizeof(SpotRecord)));
  if (!r) return false;
  const KtPoint p = FrameAt(light, v, sg->time, r);
  if (sg->hemisphere_lighting && sg->context_kind == KI_CTX_SURFACE &&
      Dot(sg->normal_facing, p - sg->point) < -v->radius)
    return false;
  const KtVector to_apex = r->apex - sg->point;
  r->d = Length(to_apex);
  if (!(r->d > 0)) return false;
  r->w = to_apex / r->d;
  const float c = Dot(r->axis, r->w);
  if (!(-c >= v->cos_half)) return false;
  r->lens_distance = v->apex_offset / -c;
  if (r->d <= r->lens_distance) return false;
  Project(r, sg->point);
  float t = 0;
  if (!AngleFromAxis(v, r, c, &t)) return false;
  r->falloff = Falloff(v, t);
  r->scale = v->head.scaled_intensity * r->falloff;
  if (AreaSampled(v))
    PrepareDisc(v, sg, r);
  else
    r->scale /= r->d * r->d;
  *data = r;
  return true;
}

bool Sample(const KtNode* light, const KtShaderGlobals*, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const SpotLightValues* v = Values(light);
  const auto* r = static_cast<const SpotRecord*>(data);
  if (!r) return false;
  *dir = SampleLightConeOrCentre(AreaSampled(v), r->w, r->e1, r->e2, r->one_minus_cos, pair, density);
  *distance = r->d - r->lens_distance;
  *radiance = v->head.linear_color * r->scale;
  return true;
}

// The disc seen along a ray: the beam's falloff at the point applies as it does to samples,
// and the distance ends at the lens plane, so that nothing behind the lens shadows it.
bool EvalRay(const KtNode* light, uint8_t, void* data, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const SpotLightValues* v = Values(light);
  const auto* r = static_cast<const SpotRecord*>(data);
  if (!r || r->one_minus_cos == 0) return false;
  const float c = Dot(r->w, ray->dir);
  if (1 - c > r->one_minus_cos || !(c > 0)) return false;
  const float area = LightConeSolidAngle(r->one_minus_cos);
  const float to_disc = r->d / c;
  float scale = v->head.scaled_intensity * r->falloff;
  if (v->head.params.normalize) scale /= to_disc * to_disc * area;
  *radiance = v->head.linear_color * scale;
  *distance = to_disc - r->lens_distance;
  *density = 1 / area;
  return true;
}

// The span of a ray inside the forward cone of half-angle tangent k around the axis.
struct ConeSpan {
  float start, end;
};

bool ConeInterval(const KtPoint& apex, const KtVector& a, float k, const KtPoint& origin, const KtVector& dir,
                  ConeSpan* span) {
  const KtVector o = origin - apex;
  const float dv = Dot(dir, a), ov = Dot(o, a);
  const KtVector dp = dir - a * dv, op = o - a * ov;
  const float A = Dot(dp, dp) - (k * dv) * (k * dv);
  const float B = Dot(op, dp) - (k * ov) * (k * dv);
  const float C = Dot(op, op) - (k * ov) * (k * ov);
  const float disc = B * B - A * C;
  if (!(disc > 0)) return false;
  const float q = -(B + std::copysign(std::sqrt(disc), B));
  float roots[2] = {q != 0 ? C / q : 0, A != 0 ? q / A : kFar * 2};
  if (roots[0] > roots[1]) std::swap(roots[0], roots[1]);
  bool forward[2];
  for (int i = 0; i < 2; ++i)
    forward[i] = A != 0 || roots[i] < kFar ? Dot(o + dir * roots[i], a) >= 0 : false;
  if (!forward[0] && !forward[1]) return false;
  const bool inside = ov > 0 && Dot(op, op) < k * k * ov * ov;
  const float tmin = roots[0], tmax = roots[1];
  if (forward[0] != forward[1]) {
    const float t = forward[0] ? tmin : tmax;
    if (!inside) {
      if (t < 0) return false;
      *span = {t, kFar};
    } else {
      *span = t < 0 ? ConeSpan{0, kFar} : ConeSpan{0, t};
    }
    return true;
  }
  if (!inside && tmin < 0 && tmax < 0) return false;
  if (inside && tmin < 0) {
    if (tmax < 1e-6f) return false;
    *span = {0, tmax};
    return true;
  }
  *span = {tmin, tmax};
  return true;
}

bool VolumeSegment(const KtNode* light, uint8_t, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float time) {
  const SpotLightValues* v = Values(light);
  if (!v->world_positions) return false;
  SpotRecord r;
  FrameAt(light, v, time, &r);
  ConeSpan span;
  if (!ConeInterval(r.apex, r.axis, v->k, *origin, *dir, &span) || span.start > length) return false;
  float near = 0, far = 0;
  if (!LightReachSphere(*origin, *dir, r.apex, v->head.reach_squared, length, &near, &far)) return false;
  *t0 = std::fmax(0.0f, std::fmax(near, span.start));
  *t1 = std::fmin(length, std::fmin(far, span.end));
  *position = r.apex;
  return *t0 < *t1;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kSpotLightMethods;
const KtNodeMethods kSpotLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
