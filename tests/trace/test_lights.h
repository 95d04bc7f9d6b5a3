// Two light types of the tests' own, installed as a plug-in would install them: a point that
// radiates intensity / d² (a delta light), and a downward-facing square at a height that
// emits intensity / area (area-sampled, with the BSDF half of MIS through evalRay). Their
// update derives the common fields itself, so that the loop can be tested on its own.
#pragma once

#include <cmath>
#include <cstddef>

#include "ki.h"
#include "ki/array.h"
#include "ki/light.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/light_record.h"

namespace kivrel::testing {

// The node's values block. The common light data come first, and their size is declared as the
// base size; the type's own parameters follow at their offsetof.
struct TestPointValues {
  LightData head;
  KtPoint position;
};

struct TestSquareValues {
  LightData head;
  float height;
  float half;    // the square spans [-half, half]² in x and y
  bool no_mis;   // diffuse lobes take light samples only
  bool failing;  // every sample and every ray misses
};

// Records the size of the whole block and of its common head as metadata of the node type (no
// parameter name is given). A type with fields of its own must pass its own sizeof, not that of
// LightData.
inline void DeclareLightSize(KtMetaDataStore* mds, int size) {
  KiMetaDataSetInt(mds, nullptr, "_struct_size", size);
  KiMetaDataSetInt(mds, nullptr, "_base_struct_size", int(sizeof(LightData)));
}

// The common fields as the common update derives them, for the flags given.
inline void DeriveCommon(KtNode* node, bool area, bool no_mis) {
  LightData* d = MutableLightDataOf(node);
  const KtLightValueHead& p = d->params;
  // Each step of exposure doubles the intensity: intensity 3 at exposure 2 gives 12.
  d->scaled_intensity = p.intensity * std::exp2(p.exposure);
  d->linear_color = p.color;
  // Every sample of a delta light would be the same, so it takes one; samples 0 still switches
  // either kind off through lit below.
  d->sample_count = area ? uint8_t(p.samples) : 1;
  // A negative intensity or colour counts as lit, since only zero intensity and colours within
  // 1e-4 of black are dark.
  const bool lit =
      p.samples != 0 && d->scaled_intensity != 0 &&
      (std::fabs(p.color.r) >= 1e-4f || std::fabs(p.color.g) >= 1e-4f || std::fabs(p.color.b) >= 1e-4f);
  // Built from zero at each update, so that a flag whose parameter was since turned off does not
  // linger.
  uint8_t f = 0;
  if (lit) f |= LIGHT_ENABLED;
  // The global option overrides the light's own setting.
  if (p.cast_shadows && !g_options->ignore_shadows) f |= LIGHT_CASTS_SHADOWS;
  if (std::fabs(p.shadow_color.r) >= 1e-4f || std::fabs(p.shadow_color.g) >= 1e-4f ||
      std::fabs(p.shadow_color.b) >= 1e-4f)
    f |= LIGHT_SHADOW_COLOR;
  if (p.filters && p.filters->nelements) f |= LIGHT_HAS_FILTERS;
  if (area) f |= LIGHT_AREA_SAMPLED;
  if (no_mis) f |= LIGHT_DIFFUSE_NO_MIS;
  d->light_flags = f;
  // Bounds so wide that neither distance nor position rules the light out.
  d->reach_squared = 1e30f;
  d->influence_box = {{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}};
}

// test_point
inline void PointParams(KtList* params, KtMetaDataStore* mds) {
  DeclareLightSize(mds, int(sizeof(TestPointValues)));
  KiNodeParamPnt(params, int(offsetof(TestPointValues, position)), "position", 0, 0, 2);
}
inline void PointInit(KtNode* node, void*) { MutableLightDataOf(node)->light_kind = kLightPoint; }
// Not area-sampled and without MIS for diffuse lobes, as a ray cannot hit a point.
inline void PointUpdate(KtNode* node, void*) { DeriveCommon(node, false, true); }
inline bool PointPrepare(const KtNode*, const KtShaderGlobals*, void**) { return true; }
// Returns the unit direction towards the light, the distance, and the radiance with its falloff
// already applied: at distance 2 it is a quarter of the scaled intensity. The density is left
// unwritten.
inline bool PointSample(const KtNode* light, const KtShaderGlobals* sg, void*, KtRGB* radiance, KtVector* dir,
                        float* distance, float*, KtPoint2) {
  const auto* v = static_cast<const TestPointValues*>(light->values);
  const KtVector d = v->position - sg->point;
  const float d2 = Dot(d, d);
  // Written as a negation so that NaN fails as well as a shading point lying on the light, where
  // the division below would be by zero.
  if (!(d2 > 0)) return false;
  *distance = std::sqrt(d2);
  *dir = d / *distance;
  *radiance = v->head.linear_color * (v->head.scaled_intensity / d2);
  return true;
}
inline const KtCommonMethods kTestPointCommon = {PointParams, PointInit, PointUpdate, nullptr};
// The empty third slot is evalRay, which the square fills.
inline const KtLightMethods kTestPointLight = {PointPrepare, PointSample, nullptr, nullptr};
inline const KtNodeMethods kTestPointMethods = {&kTestPointCommon, &kTestPointLight};

// test_square
inline void SquareParams(KtList* params, KtMetaDataStore* mds) {
  DeclareLightSize(mds, int(sizeof(TestSquareValues)));
  KiNodeParamFlt(params, int(offsetof(TestSquareValues, height)), "height", 2);
  KiNodeParamFlt(params, int(offsetof(TestSquareValues, half)), "half", 1);
  KiNodeParamBool(params, int(offsetof(TestSquareValues, no_mis)), "no_mis", false);
  KiNodeParamBool(params, int(offsetof(TestSquareValues, failing)), "failing", false);
}
inline void SquareInit(KtNode* node, void*) { MutableLightDataOf(node)->light_kind = kLightQuad; }
// no_mis is read again at each update, so a changed parameter reaches the flags.
inline void SquareUpdate(KtNode* node, void*) {
  DeriveCommon(node, true, static_cast<const TestSquareValues*>(node->values)->no_mis);
}
inline const TestSquareValues* SquareOf(const KtNode* light) {
  return static_cast<const TestSquareValues*>(light->values);
}
// Dividing by the area keeps the total emission the same whatever the size: intensity 1 and half 1
// give 0.25, and half 2 gives 0.0625.
inline KtRGB SquareRadiance(const TestSquareValues* v) {
  const float area = 4 * v->half * v->half;
  return v->head.linear_color * (v->head.scaled_intensity / area);
}
// The solid-angle density of the direction that reaches the square at distance t.
inline float SquareDensity(const TestSquareValues* v, float t, float cos_light) {
  // Turns the uniform density 1 / area into one over solid angle. With half 1, straight below at
  // distance 2, it is 4 / 4 = 1. cos_light must be above 0, which both callers check first.
  return t * t / (4 * v->half * v->half * cos_light);
}
inline bool SquareSample(const KtNode* light, const KtShaderGlobals* sg, void*, KtRGB* radiance,
                         KtVector* dir, float* distance, float* density, KtPoint2 uv) {
  const TestSquareValues* v = SquareOf(light);
  if (v->failing) return false;
  // Maps uv from the unit square onto the light, so that (0.5, 0.5) is its centre.
  const KtPoint p = {v->half * (2 * uv.x - 1), v->half * (2 * uv.y - 1), v->height};
  const KtVector d = p - sg->point;
  const float t = Length(d);
  // The square emits downwards only, so points level with it or above it get nothing; this also
  // keeps the cosine in the density above zero.
  if (!(t > 0) || d.z <= 0) return false;
  *distance = t;
  *dir = d / t;
  *radiance = SquareRadiance(v);
  *density = SquareDensity(v, t, dir->z);
  return true;
}
// The counterpart of SquareSample for a direction chosen by the BSDF. Both must give the same
// radiance and density for the same direction, or the MIS weights would not add up; hence the
// shared helpers.
inline bool SquareEvalRay(const KtNode* light, uint8_t, void*, const KtRay* ray, KtRGB* radiance,
                          float* distance, float* density) {
  const TestSquareValues* v = SquareOf(light);
  // Tested before the division by dir.z on the next line.
  if (v->failing || ray->dir.z <= 0) return false;
  const float t = (v->height - ray->origin.z) / ray->dir.z;
  const KtPoint p = ray->origin + ray->dir * t;
  // Rejects a plane behind the origin and hits outside the square. From the origin along (0.6, 0,
  // 0.8) to height 2, t is 2.5 and p.x is 1.5, a miss when half is 1.
  if (!(t > 0) || std::fabs(p.x) > v->half || std::fabs(p.y) > v->half) return false;
  *distance = t;
  *radiance = SquareRadiance(v);
  *density = SquareDensity(v, t, ray->dir.z);
  return true;
}
inline const KtCommonMethods kTestSquareCommon = {SquareParams, SquareInit, SquareUpdate, nullptr};
inline const KtLightMethods kTestSquareLight = {nullptr, SquareSample, SquareEvalRay, nullptr};
inline const KtNodeMethods kTestSquareMethods = {&kTestSquareCommon, &kTestSquareLight};

// To be called within a session before a scene names either type. The method tables are
// namespace-scope constants, so the pointers handed over stay valid.
inline void InstallTestLights() {
  KiNodeEntryInstall(KI_NODE_LIGHT, KI_TYPE_NONE, "test_point", nullptr, &kTestPointMethods, nullptr);
  KiNodeEntryInstall(KI_NODE_LIGHT, KI_TYPE_NONE, "test_square", nullptr, &kTestSquareMethods, nullptr);
}

}  // namespace kivrel::testing
