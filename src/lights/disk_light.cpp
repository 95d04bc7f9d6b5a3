// disk_light: a one-sided disk of light centred on "position" and facing along "direction", both
// with one element per motion key. It emits its colour uniformly over its face into the half-space
// in front of it, and is sampled uniformly over its area. Without a radius it is the limit of a
// very small disk: a point at its centre whose light falls off with the cosine to its normal and,
// under quadratic decay, with the squared distance.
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

// What every sample of one shading point shares.
struct DiskLightState {
  float scale;  // of linear_color
  KtPoint centre;
  KtVector normal;  // unit; zero for a direction of zero length
  float area;
  KtVector tangent_u, tangent_v;  // in the disk's plane, as long as the radius
  float plane_offset;             // normal . X + plane_offset = 0 on the plane
};

struct DiskLightData {
  LightData light;
  KtArray* position;
  KtArray* direction;
  float radius;
  uint8_t decay_type;
  const KtArray* world_position;   // owned by the local data
  const KtArray* world_direction;  // not normalised
  DiskLightState static_state;     // centre, normal and plane of a disk without motion
};
static_assert(sizeof(DiskLightData) == 272, "the disk light's value block is declared as 272 bytes");

enum World { kPosition, kDirection };

const DiskLightData* Values(const KtNode* light) { return LightValues<const DiskLightData>(light); }

bool AreaSampled(const DiskLightData* v) { return v->light.light_flags & LIGHT_AREA_SAMPLED; }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  DeclareLightTypeMetadata(mds, int(sizeof(DiskLightData)));
  KiNodeParamArray(params, offsetof(DiskLightData, position), "position",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, 0, 0}));
  KiNodeParamArray(params, offsetof(DiskLightData, direction), "direction",
                   KiArray(1, 1, KI_TYPE_VECTOR, KtVector{0, 0, -1}));
  KiNodeParamFlt(params, offsetof(DiskLightData, radius), "radius", 0.5f);
  DeclareDecayType(params, offsetof(DiskLightData, decay_type));
}

void ClearDerived(DiskLightData* v) {
  v->world_position = v->world_direction = nullptr;
  v->static_state = {};
}

void Initialize(KtNode* node, void* values) {
  auto* v = static_cast<DiskLightData*>(values);
  ResetLightHead(&v->light, kLightDisk);
  ClearDerived(v);
  LightLocalCreate(node, sizeof(KeyedLightLocal));
}

void Finish(KtNode* node) {
  DestroyKeyedLightLocal(node);
  ClearDerived(LightValues<DiskLightData>(node));
}

// The plane through the centre, facing along the normalised direction.
void SetPlane(DiskLightState* s, const KtPoint& centre, const KtVector& direction) {
  s->centre = centre;
  s->normal = Normalize(direction);
  s->plane_offset = -Dot(s->normal, s->centre);
}

bool MakeWorldKeys(KtNode* node, DiskLightData* v, KeyedLightLocal* local) {
  for (KtArray*& a : local->world) {
    KiArrayDestroy(a);
    a = nullptr;
  }
  const KtArray* matrix = v->light.params.matrix;
  local->world[kPosition] =
      TransformLightArray(node, "position", v->position, matrix, LightArrayKind::kPoints, false);
  local->world[kDirection] =
      TransformLightArray(node, "direction", v->direction, matrix, LightArrayKind::kVectors, false);
  CollapseStillKeys(local->world[kPosition], local->world[kDirection]);
  v->world_position = local->world[kPosition];
  v->world_direction = local->world[kDirection];
  return v->world_position && v->world_direction;
}

// An un-normalised area light's power grows with its area, and so does its reach; the reach is
// then counted from the rim.
float ReducedReach(const DiskLightData* v) {
  float r2 = v->light.reach_squared;
  const float r = v->radius;
  if (!v->light.params.normalize && AreaSampled(v)) r2 = r2 * kPi * r * r;
  return BoundedReach(std::fmax(0.0f, r2 - r * r));
}

// Cubes around a point ahead of the disk, one for every position key; the direction of a key
// the shorter direction array lacks is its last.
KtBBox InfluenceBox(const KtNode* node, const DiskLightData* v, float m) {
  KtBBox box = kEmptyBBox;
  const float s = std::sqrt(m), a = 0.4387f * s - v->radius, b = 0.6204f * s + v->radius;
  for (uint32_t k = 0; k < v->world_position->nkeys; ++k) {
    KtPoint p, d;
    if (!LightArrayPoint(node, "position", v->world_position, 0, k, &p) ||
        !LightArrayPoint(node, "direction", v->world_direction, 0, k, &d))
      continue;
    const KtPoint c = p + a * Normalize(d);
    box = KiBBoxUnion(box, KtBBox{{c.x - b, c.y - b, c.z - b}, {c.x + b, c.y + b, c.z + b}});
  }
  return box;
}

void Update(KtNode* node, void* values) {
  auto* v = static_cast<DiskLightData*>(values);
  KeyedLightLocal* local = LightLocalOf<KeyedLightLocal>(node);
  UpdateLightCommon(node, v->radius > 0, true, local ? &local->common : nullptr);
  if (!AreaSampled(v))
    KiMsgWarning("[disk_light] %s: radius %g is not above 0, lit as a point light at its centre",
                 NodeName(node), double(v->radius));
  v->static_state = {};
  if (!local || !MakeWorldKeys(node, v, local)) {
    DisableLight(&v->light);
    return;
  }
  KtPoint p, d;
  if (v->world_position->nkeys == 1 && LightArrayPoint(node, "position", v->world_position, 0, 0, &p) &&
      LightArrayPoint(node, "direction", v->world_direction, 0, 0, &d))
    SetPlane(&v->static_state, p, d);
  const float m = ReducedReach(v);
  v->light.reach_squared = m;
  v->light.influence_box = InfluenceBox(node, v, m);
}

// The disk at a time: its static plane, or its keys interpolated at the time's key parameter.
// A moving direction under a single position key is not followed.
void PlaceAt(const DiskLightData* v, float time, DiskLightState* s) {
  *s = v->static_state;
  if (v->world_position->nkeys < 2) return;
  const float f = LightKeyFraction(&v->light, time);
  SetPlane(s, KiArrayInterpolatePnt(v->world_position, f, 0),
           KiArrayInterpolateVec(v->world_direction, f, 0));
}

// The whole disk lies below the point's horizon.
bool BelowHorizon(const DiskLightData* v, const KtShaderGlobals* sg, const DiskLightState& s) {
  if (!sg->hemisphere_lighting || sg->context_kind != KI_CTX_SURFACE) return false;
  const KtVector& nf = sg->normal_facing;
  return double(Dot(s.centre + v->radius * nf, nf) - Dot(sg->point, nf)) <= 1e-6;
}

// The point lies behind the disk or in its plane.
bool Behind(const KtPoint& p, const DiskLightState& s) {
  return double(Dot(s.normal, p) - Dot(s.normal, s.centre)) <= 1e-6;
}

// tangent_u points along the projection of (centre - P) on the plane. On the disk's axis that
// projection vanishes, and any frame of the plane serves: the disk looks the same in every one.
void SetFrame(const KtPoint& p, float radius, DiskLightState* s) {
  KtVector v = Cross(s->centre - p, s->normal), u;
  if (Dot(v, v) > 0)
    v = Normalize(v);
  else
    LightConeFrame(s->normal, &u, &v);
  s->tangent_v = radius * v;
  s->tangent_u = radius * Normalize(Cross(s->normal, s->tangent_v));
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  const DiskLightData* v = Values(light);
  if (!v->world_position || !v->world_direction) return false;
  auto* s = static_cast<DiskLightState*>(LightPointRecord(sg, sizeof(DiskLightState)));
  if (!s) return false;
  PlaceAt(v, sg->time, s);
  s->area = kPi * v->radius * v->radius;
  if (BelowHorizon(v, sg, *s) || Behind(sg->point, *s)) return false;
  SetFrame(sg->point, v->radius, s);
  s->scale = v->light.scaled_intensity;
  if (AreaSampled(v) && v->light.params.normalize) s->scale /= s->area;
  *data = s;
  return true;
}

// The concentric map of the square [-1, 1]^2 onto the unit disk, as the radius and the angle in
// quarter half-turns.
void ConcentricDisk(float a, float b, float* r, float* phi) {
  if (a > -b) {
    if (a > b) {
      *r = a;
      *phi = b / a;
    } else {
      *r = b;
      *phi = 2 - a / b;
    }
  } else if (b > a) {
    *r = -a;
    *phi = 4 + b / a;
  } else {
    *r = -b;
    *phi = b != 0 ? 6 - a / b : 0;
  }
}

void Toward(const KtPoint& target, const KtPoint& from, KtVector* dir, float* distance) {
  const KtVector d = target - from;
  *distance = Length(d);
  *dir = *distance > 0 ? d / *distance : d;
}

bool Sample(const KtNode* light, const KtShaderGlobals* sg, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const DiskLightData* v = Values(light);
  const auto* s = static_cast<const DiskLightState*>(data);
  if (!s) return false;
  if (AreaSampled(v)) {
    float r, phi;
    ConcentricDisk(2 * pair.x - 1, 2 * pair.y - 1, &r, &phi);
    const float h = phi * 0.25f;
    const KtPoint x =
        s->centre + (r * FastSinPi(0.5f + h)) * s->tangent_u + (r * FastSinPi(h)) * s->tangent_v;
    Toward(x, sg->point, dir, distance);
    const float c = Dot(s->normal, *dir);
    // The back or the rim of the disk.
    if (c >= -0.0f) return false;
    *density = *distance * *distance / (-c * s->area);
    *radiance = s->scale * v->light.linear_color;
    return true;
  }
  // The light of a disk of vanishing area A and radiance I / A: I cos / d^2. Unnormalised its
  // radiance is I, and its light vanishes with its area.
  Toward(s->centre, sg->point, dir, distance);
  const float c = -Dot(s->normal, *dir);
  if (!(c > 0) || !(*distance > 0) || !v->light.params.normalize) return false;
  *radiance = (s->scale * c / (*distance * *distance)) * v->light.linear_color;
  return true;
}

// No side test: prepare keeps only points in front of the disk, and a ray from one of them that
// meets the plane ahead arrives at the front.
bool EvalRay(const KtNode* light, uint8_t, void* data, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const DiskLightData* v = Values(light);
  const auto* s = static_cast<const DiskLightState*>(data);
  // No ray meets a disk without area.
  if (!s || !AreaSampled(v)) return false;
  const float denom = Dot(s->normal, ray->dir);
  if (denom == 0) return false;
  const float t = (-Dot(s->normal, ray->origin) - s->plane_offset) / denom;
  if (double(t) < 1e-6) return false;
  const KtVector q = ray->origin + t * ray->dir - s->centre;
  if (Dot(q, q) > v->radius * v->radius) return false;
  *distance = t;
  *radiance = s->scale * v->light.linear_color;
  *density = t * t / -(denom * s->area);
  return true;
}

bool VolumeSegment(const KtNode* light, uint8_t, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float time) {
  const DiskLightData* v = Values(light);
  if (!v->world_position || !v->world_direction) return false;
  DiskLightState s;
  PlaceAt(v, time, &s);
  const KtPoint q = s.centre - (0.2f * v->radius) * s.normal;
  float tmin, tmax;
  if (!LightReachSphere(*origin, *dir, q, v->light.reach_squared, length, &tmin, &tmax)) return false;
  const float dn = Dot(*dir, s.normal);
  if (dn == 0) return false;
  // Where the ray crosses the plane; the part in front of the disk lies on the normal's side.
  const float tp = -(Dot(s.normal, *origin) - Dot(s.normal, s.centre)) / dn;
  float a = 0, b = length;
  if (dn > 0)
    a = std::fmax(0.0f, tp);
  else
    b = std::fmin(tp, length);
  *t0 = std::fmax(a, tmin);
  *t1 = std::fmin(b, tmax);
  *position = q;
  return *t1 > *t0;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kDiskLightMethods;
const KtNodeMethods kDiskLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
