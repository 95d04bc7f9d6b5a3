// The light loop: the lights that reach a shading point become a list of finished samples,
// drawn once per point and walked by the shader as often as it likes. Area lights keep every
// sample, failed ones as black records, so that the light samples stay aligned with the BSDF
// samples that multiple importance sampling pairs them with.
#include "trace/light_loop.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/sampler.h"
#include "scene/options.h"
#include "trace/lighting.h"
#include "trace/object_rules.h"
#include "trace/sample_site.h"
#include "trace/shader_globals.h"
#include "trace/shading_point.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr uint32_t kLightSampleSeed = KI_SAMPLING_LIGHT_SEED;

bool IsSurface(const KtShaderGlobals* sg) { return sg->context_kind == KI_CTX_SURFACE; }

// Samples of an area light at a surface point: samples per axis squared.
uint32_t AreaSampleCount(const LightData* d) {
  const uint32_t s = d->sample_count;
  return s < 2 ? 1 : s * s;
}

bool SameBytes(const KtVector& a, const KtVector& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool KeysMatch(const LightLoopState& ls, const KtShaderGlobals* sg) {
  return SameBytes(ls.key_point, sg->point) && SameBytes(ls.key_normal, sg->normal) &&
         SameBytes(ls.key_normal_facing, sg->normal_facing) && ls.key_hemisphere == sg->hemisphere_lighting &&
         ls.key_unshadowed == sg->unshadowed_lighting && ls.key_inclusive == sg->inclusive &&
         ls.key_trace_set == sg->trace_set;
}

void StoreKeys(LightLoopState& ls, const KtShaderGlobals* sg) {
  ls.key_point = sg->point;
  ls.key_normal = sg->normal;
  ls.key_normal_facing = sg->normal_facing;
  ls.key_hemisphere = sg->hemisphere_lighting;
  ls.key_unshadowed = sg->unshadowed_lighting;
  ls.key_inclusive = sg->inclusive;
  ls.key_trace_set = sg->trace_set;
}

// Room for every record the build can make: one a light outside surfaces or inside a split
// loop, otherwise every sample of every active light.
uint64_t Capacity(const KtShaderGlobals* sg, const HitData* hd) {
  if (!sg->lights || sg->light_count <= 0) return 0;
  if (!IsSurface(sg) || hd->split_count > 0) return uint64_t(sg->light_count);
  uint64_t n = 0;
  for (int32_t i = 0; i < sg->light_count; ++i) {
    const LightData* d = LightDataOf(sg->lights[i]);
    if (d && (d->light_flags & LIGHT_ENABLED)) n += AreaSampleCount(d);
  }
  return n;
}

// What a point decides alike for every light it samples, worked out once before the loop.
struct PointRules {
  bool surface;
  bool direct_ignored;  // a first hit under "ignore_direct_lighting"
  // Whether the hit object takes shadows: asked by the first light that casts them.
  int8_t takes_shadows = -1;
};

PointRules RulesOf(const KtShaderGlobals* sg) {
  return {IsSurface(sg), sg->diffuse_depth == 0 && g_options && g_options->ignore_direct_lighting};
}

// Whether the light takes part at this point at all. Plug-in lights without the common head
// are never sampled.
bool LightApplies(const KtNode* light, const LightData* d, const KtLightMethods* m, const KtShaderGlobals* sg,
                  const PointRules& rules) {
  if (!d || !m || NodeDisabled(light) || !(d->light_flags & LIGHT_ENABLED)) return false;
  const int32_t bounces = d->params.max_bounces;
  if (int32_t(sg->diffuse_depth) > bounces || int32_t(sg->glossy_depth) > bounces) return false;
  return !rules.direct_ignored;
}

// Whether the hit object takes this light's shadows: it receives them, or it shadows itself.
bool ObjectTakesShadows(const KtShaderGlobals* sg, const HitData* hd) {
  const ObjectRef ref = hd->hit_ref.node ? hd->hit_ref : ObjectRef{sg->object, nullptr, 0, 0, nullptr};
  const KtNodeEntry* e = ref.node->getNodeEntry();
  if (!e || e->type != KI_NODE_SHAPE) return true;
  return EffectiveFlag(ref, CommonParam::kReceiveShadows, KI_SHAPE_FLAG_RECEIVE_SHADOWS) ||
         EffectiveFlag(ref, CommonParam::kSelfShadows, KI_SHAPE_FLAG_SELF_SHADOWS);
}

uint8_t TracesShadows(const LightData* d, const KtShaderGlobals* sg, const HitData* hd, PointRules& rules) {
  const bool casts = d->light_flags & LIGHT_CASTS_SHADOWS;
  if (!rules.surface || !sg->object) return casts && d->params.cast_volumetric_shadows;
  if (!casts) return 0;
  if (rules.takes_shadows < 0) rules.takes_shadows = ObjectTakesShadows(sg, hd);
  return uint8_t(rules.takes_shadows);
}

bool AllBelow(const KtRGB& c, float limit) {
  return std::fabs(c.r) < limit && std::fabs(c.g) < limit && std::fabs(c.b) < limit;
}

// One light's pass over its samples at the point.
struct LightPass {
  KtShaderGlobals* sg;
  LightLoopState* ls;
  KtNode* light;
  const LightData* data;
  const KtLightMethods* methods;
  const SampleSite* site;  // null when the thread has no pattern cache
  uint32_t n;
  bool area_flag;            // the light is area-sampled by its type: draws patterned pairs
  KtRGB occlusion = kBlack;  // mean shadow over the samples
  // The light's pattern, resolved once for all its samples; set when the pairs are patterned.
  bool patterned = false;
  PatternLoop2D pattern = {};
};

void StoreRecord(LightLoopState& ls, const KtShaderGlobals* sg) {
  LightSample& r = ls.records[ls.count++];
  r.light = sg->light;
  r.sample_count = sg->light_sample_count;
  r.radiance = sg->light_radiance;
  r.unoccluded_radiance = sg->light_radiance_unoccluded;
  r.shadow = sg->light_shadow;
  r.direction = sg->light_dir;
  r.distance = sg->light_distance;
  r.weight = sg->light_sample_weight;
  r.state = ls.current;
}

// The pair of sample si: patterned at surfaces; elsewhere, and on a thread without a pattern
// cache, the pair that the caller stored.
KtPoint2 SamplePair(const LightPass& p, uint32_t si) {
  if (!p.area_flag) return {0, 0};
  if (p.patterned) return PatternLoopSample2D(p.pattern, int(si));
  return p.ls->fixed_light_uv;
}

// The samples of one light are drawn in one loop, and the rays they trace leave the point's
// split fields alone, so the pattern is the same for all of them.
void ResolvePairs(LightPass& p) {
  p.patterned = p.area_flag && IsSurface(p.sg) && p.site;
  if (p.patterned) p.pattern = ResolvePatternLoop2D(*p.site, int(p.n), kLightSampleSeed, true);
}

// A failed sample of an area light still takes its place, black and of weight 0.
void StoreFailedAreaSample(LightPass& p, uint32_t si) {
  KtShaderGlobals* sg = p.sg;
  sg->light_shadow = sg->light_radiance_unoccluded = sg->light_radiance = kBlack;
  sg->light_dir = {0, 0, 0};
  sg->light_distance = 0;
  sg->light_sample_weight = 0;
  p.ls->current.pdf = 0;
  p.ls->current.sample_index = uint16_t(si);
  p.ls->current.mis_radiance = kBlack;
  StoreRecord(*p.ls, sg);
}

void TakeSample(LightPass& p, uint32_t si) {
  KtShaderGlobals* sg = p.sg;
  LightSampleState& cur = p.ls->current;
  if (IsSurface(sg)) sg->light_sample_index = uint16_t(si);
  float pdf = 1;
  if (!p.methods->sample(p.light, sg, cur.light_data, &sg->light_radiance_unoccluded, &sg->light_dir,
                         &sg->light_distance, &pdf, SamplePair(p, si))) {
    if (cur.mis) StoreFailedAreaSample(p, si);
    return;
  }
  FinishLightSample(p.light, p.data, sg, pdf);
  sg->light_sample_weight = 1 / (float(p.n) * pdf);
  if (cur.mis) {
    cur.sample_index = uint16_t(si);
    cur.mis_radiance = sg->light_radiance;
    cur.pdf = pdf;
    StoreRecord(*p.ls, sg);
  } else if (!AllBelow(sg->light_radiance, 0.0001f)) {
    StoreRecord(*p.ls, sg);
  }
  p.occlusion += sg->light_shadow / float(p.n);
}

uint32_t SampleCount(const PointRules& rules, const HitData* hd, const LightData* d) {
  if (!(d->light_flags & LIGHT_AREA_SAMPLED) || !rules.surface || hd->split_count > 0) return 1;
  return AreaSampleCount(d);
}

// fmax without the library call: the larger value, or the one that is a number.
float Larger(float a, float b) { return a > b || b != b ? a : b; }

KtRGB Max(const KtRGB& a, const KtRGB& b) { return {Larger(a.r, b.r), Larger(a.g, b.g), Larger(a.b, b.b)}; }

// Samples one light into the list; its mean occlusion joins the shadow matte.
void SampleLight(KtShaderGlobals* sg, HitData* hd, KtNode* light, const SampleSite* site, PointRules& rules,
                 KtRGB* matte) {
  LightLoopState& ls = hd->light_loop;
  sg->light_sample_count = 0;
  sg->light = light;
  const LightData* d = LightDataOf(light);
  const KtLightMethods* m = LightMethodsOf(light);
  if (!LightApplies(light, d, m, sg, rules)) return;
  ls.current.trace_shadows = TracesShadows(d, sg, hd, rules);
  ls.current.mis = (d->light_flags & LIGHT_AREA_SAMPLED) ? 1 : 0;
  ls.current.light_data = nullptr;
  // A type without a prepare operation has nothing to share between its samples.
  if (!m->sample || (m->prepare && !m->prepare(light, sg, &ls.current.light_data))) {
    ls.current.light_data = nullptr;
    return;
  }
  LightPass p{
      sg, &ls, light, d, m, site, SampleCount(rules, hd, d), (d->light_flags & LIGHT_AREA_SAMPLED) != 0};
  sg->light_sample_count = uint16_t(p.n);
  ResolvePairs(p);
  for (uint32_t si = 0; si < p.n; ++si) TakeSample(p, si);
  ls.current.light_data = nullptr;
  *matte = Max(*matte, p.occlusion);
}

void BuildList(KtShaderGlobals* sg, HitData* hd, uint64_t capacity) {
  LightLoopState& ls = hd->light_loop;
  MemPool* pool = SamplePoolOf(sg->tid);
  // The count of a list is 32 bits wide; a larger one is beyond any pool anyway.
  if (capacity > UINT32_MAX) return;
  auto* records =
      pool ? static_cast<LightSample*>(MemPoolAlloc(capacity * sizeof(LightSample), pool)) : nullptr;
  if (!records) return;
  ls.records = records;
  SampleSite site;
  const SampleSite* site_ptr = SampleSiteOf(sg, &site) ? &site : nullptr;
  const uint16_t saved_count = sg->light_sample_count;
  ls.current.scale = 1;
  KtRGB matte = kBlack;
  PointRules rules = RulesOf(sg);
  for (int32_t i = 0; i < sg->light_count; ++i) SampleLight(sg, hd, sg->lights[i], site_ptr, rules, &matte);
  ls.shadow_matte = matte;
  sg->light_sample_count = saved_count;
}

}  // namespace

HitData* LightingHitData(KtShaderGlobals* sg) {
  if (!sg->hit_data) ShaderGlobalsEnsureHitData(sg);
  return sg->hit_data;
}

void FinishLightSample(KtNode* light, const LightData* data, KtShaderGlobals* sg, float density) {
  if (data->light_flags & LIGHT_NO_DECAY)
    sg->light_radiance_unoccluded *= sg->light_distance * sg->light_distance;
  if (sg->diffuse_depth != 0) sg->light_radiance_unoccluded *= data->params.indirect;
  ApplyLightFiltersAndShadows(light, data, sg, density);
  // The target names this sample only; rays traced after it are not aimed at it.
  if (sg->hit_data) sg->hit_data->light_loop.target = {};
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiLightsPrepare(KtShaderGlobals* sg) {
  HitData* hd = LightingHitData(sg);
  if (!hd) return;
  LightLoopState& ls = hd->light_loop;
  if ((sg->ray_type & KI_RAY_SHADOW) || InsideLightFilter()) {
    ls.count = 0;
    return;
  }
  if (ls.records && IsSurface(sg) && KeysMatch(ls, sg)) {
    ls.cursor = 0;
    return;
  }
  if (IsSurface(sg)) StoreKeys(ls, sg);
  ls.count = 0;
  ls.cursor = 0;
  const uint64_t capacity = Capacity(sg, hd);
  if (capacity) BuildList(sg, hd, capacity);
}

KI_VISIBLE bool KiLightsGetSample(KtShaderGlobals* sg) {
  HitData* hd = sg->hit_data;
  LightLoopState* ls = hd ? &hd->light_loop : nullptr;
  if (!ls || ls->cursor >= ls->count || InsideLightFilter()) {
    sg->light = nullptr;
    if (ls) ls->current.light_data = nullptr;
    return false;
  }
  const LightSample& r = ls->records[ls->cursor++];
  sg->light_radiance = r.radiance;
  sg->light_radiance_unoccluded = r.unoccluded_radiance;
  sg->light_shadow = r.shadow;
  sg->light_dir = r.direction;
  sg->light_distance = r.distance;
  sg->light_sample_weight = r.weight;
  sg->light = r.light;
  if (sg->context_kind != KI_CTX_VOLUME) sg->light_sample_count = r.sample_count;
  ls->current = r.state;
  return true;
}

KI_VISIBLE KtRGB KiLightsGetShadowMatte(KtShaderGlobals* sg) {
  KiLightsPrepare(sg);
  if (!sg->hit_data) return {0, 0, 0};
  const KtRGB& m = sg->hit_data->light_loop.shadow_matte;
  auto clamp = [](float c) { return c > 0 ? std::fmin(1.0f, c) : 0.0f; };  // NaN gives 0
  return {clamp(m.r), clamp(m.g), clamp(m.b)};
}

KI_VISIBLE void KiLightsResetCache(KtShaderGlobals* sg) {
  if (sg->hit_data) sg->hit_data->light_loop.records = nullptr;
}

// The accessors read the common head; a node without one reads as the parameters' zeroes.
KI_VISIBLE KtRGB KiLightGetColor(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d ? d->params.color : KtRGB{0, 0, 0};
}

KI_VISIBLE float KiLightGetIntensity(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d ? d->scaled_intensity : 0.0f;
}

KI_VISIBLE bool KiLightGetAffectDiffuse(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d && d->params.affect_diffuse;
}

KI_VISIBLE bool KiLightGetAffectSpecular(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d && d->params.affect_specular;
}

KI_VISIBLE float KiLightGetDiffuse(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d ? d->params.diffuse : 0.0f;
}

KI_VISIBLE float KiLightGetSpecular(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d ? d->params.specular : 0.0f;
}

KI_VISIBLE float KiLightGetSSS(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d ? d->params.sss : 0.0f;
}

KI_VISIBLE float KiLightGetVolume(const KtNode* light) {
  const LightData* d = LightDataOf(light);
  return d ? d->params.volume : 0.0f;
}

KI_END_DECLS
