// distant_light: light from infinitely far away, the same direction at every shading point;
// with an angle, a small disc in the sky sampled uniformly over the cone it subtends.
#include <cmath>
#include <cstddef>
#include <numbers>

#include "ki/params.h"
#include "ki/shader_globals.h"
#include "lights/light_common.h"
#include "math/matrix.h"

namespace kivrel {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kHalfAngle = 0.008726646f;  // degrees of the full angle to radians of the half
constexpr float kFar = 1e12f;

struct DistantLightValues {
  LightData head;
  KtVector direction;  // in which the light travels, in light space
  float angle;         // full apparent angle in degrees
  // Derived by update.
  KtVector w;     // unit, from every shading point toward the light
  float horizon;  // the disc is wholly below a surface whose normal has a smaller cosine to w
  float cone_density;
  float one_minus_cos;
  KtVector a, b;
};
static_assert(sizeof(DistantLightValues) == 232);

const DistantLightValues* Values(const KtNode* light) { return LightValues<const DistantLightValues>(light); }
bool AreaSampled(const DistantLightValues* v) { return v->head.light_flags & LIGHT_AREA_SAMPLED; }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamVec(params, offsetof(DistantLightValues, direction), "direction", 0, 0, -1);
  KiNodeParamFlt(params, offsetof(DistantLightValues, angle), "angle", 0.0f);
  DeclareLightTypeMetadata(mds, int(sizeof(DistantLightValues)));
}

void Initialize(KtNode* light, void* values) {
  auto* v = static_cast<DistantLightValues*>(values);
  ResetLightHead(&v->head, kLightDistant);
  v->w = v->a = v->b = {0, 0, 0};
  v->horizon = v->cone_density = v->one_minus_cos = 0;
  LightLocalCreate(light, sizeof(LightLocal));
}

void Update(KtNode* light, void* values) {
  auto* v = static_cast<DistantLightValues*>(values);
  auto* local = LightLocalOf<LightLocal>(light);
  if (!local) return;
  const float h = v->angle * kHalfAngle;
  v->horizon = -std::sin(h);
  v->one_minus_cos = 1 - std::cos(h);
  const float cone = 2 * kPi * v->one_minus_cos;
  v->cone_density = cone > 0 ? 1 / cone : 0;
  UpdateLightCommon(light, v->angle > 0 && cone > 0, true, local);
  // Nothing is nearer or farther: the loop never brings back a distance squared.
  v->head.light_flags &= uint8_t(~LIGHT_NO_DECAY);
  // Only the first key counts: a light at infinity does not move.
  KtMatrix m;
  if (!LightArrayMatrix(light, "matrix", v->head.params.matrix, 0, &m)) KiM4Identity(m);
  v->w = Normalize(TransformVector(m, -v->direction));
  LightConeFrame(v->w, &v->a, &v->b);
}

void Finish(KtNode* light) { LightLocalDestroy(light); }

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void**) {
  const DistantLightValues* v = Values(light);
  return !(sg->hemisphere_lighting && sg->context_kind == KI_CTX_SURFACE &&
           Dot(sg->normal_facing, v->w) < v->horizon);
}

bool Sample(const KtNode* light, const KtShaderGlobals*, void*, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const DistantLightValues* v = Values(light);
  float scale = v->head.scaled_intensity;
  if (AreaSampled(v)) {
    *dir = SampleLightCone(v->w, v->a, v->b, v->one_minus_cos, pair.x, pair.y);
    *density = v->cone_density;
    // The disc delivers the irradiance of a light without an angle.
    if (v->head.params.normalize) scale *= v->cone_density;
  } else {
    *dir = v->w;
  }
  *distance = kFar;
  *radiance = v->head.linear_color * scale;
  return true;
}

bool EvalRay(const KtNode* light, uint8_t, void*, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const DistantLightValues* v = Values(light);
  // A light without an angle is never met by a ray.
  if (v->one_minus_cos == 0 || 1 - Dot(v->w, ray->dir) > v->one_minus_cos) return false;
  float scale = v->head.scaled_intensity;
  if (v->head.params.normalize) scale *= v->cone_density;
  *distance = kFar;
  *radiance = v->head.linear_color * scale;
  *density = v->cone_density;
  return true;
}

// Volumes take a distant light's samples as they come: it has no span along a ray.
bool VolumeSegment(const KtNode*, uint8_t, const KtPoint*, const KtVector*, float* t0, float* t1, KtPoint*,
                   float, float) {
  *t0 = *t1 = 0;
  return true;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kDistantLightMethods;
const KtNodeMethods kDistantLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
