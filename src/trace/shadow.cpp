// Shadow rays: made from a shading point toward a light, traced for how much of the light
// their path blocks. Opaque surfaces block at once; transparent ones and the atmosphere
// attenuate.
#include <bit>
#include <cmath>
#include <cstring>

#include "context/render_context.h"
#include "core/crash.h"
#include "core/mem_pool.h"
#include "ki/shader_globals.h"
#include "math/vector.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/shading_point.h"
#include "trace/shadow_volumes.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};

// Moves a float by n representable values through the monotonic integer image of floats, in
// which negative numbers come before positive ones.
float StepFloat(float f, int32_t n) {
  const uint32_t i = std::bit_cast<uint32_t>(f);
  uint32_t o = i ^ (uint32_t(int32_t(i) >> 31) | 0x80000000u);
  o += uint32_t(n);
  return std::bit_cast<float>(o ^ (((o >> 31) + 0x7FFFFFFFu) | 0x80000000u));
}

// Five float steps off the surface on the light's side, axis by axis; a component the normal
// does not have stays where it is.
float OffsetAxis(float p, float n, int32_t k) {
  if (n > 0) return StepFloat(p + 1e-30f, k);
  if (n < 0) return StepFloat(p - 1e-30f, -k);
  return p;
}

bool AllBelow(const KtRGB& c, float limit) { return c.r < limit && c.g < limit && c.b < limit; }

float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }  // NaN gives 0

// The light's "affect_volumetrics": whether the atmosphere dims its shadow rays.
bool LightAffectsVolumes(const KtNode* light) {
  const KtNodeEntry* entry = light->getNodeEntry();
  if (!entry || entry->type != KI_NODE_LIGHT) return true;
  constexpr int kAffectVolumetrics = 12;  // among the common light parameters
  const KtParamEntry* p = CommonParamEntry(entry, kAffectVolumetrics);
  return !p || *static_cast<const bool*>(ParamAddress(light, entry, p));
}

// Attenuates T by the transparent surfaces of the list; false once the path is blocked.
bool ThroughSurfaces(const KtRay* ray, HitList* list, KtRGB& T, float pass) {
  for (uint32_t i = 0; i < list->count; ++i) {
    HitEntry& hit = list->entries()[i];
    if (EffectiveFlag(hit.robj, CommonParam::kOpaque, KI_SHAPE_FLAG_OPAQUE)) return false;
    KtShaderGlobals sg;
    HitBuildShadingPoint(&sg, ray, &hit, false);
    sg.layer_index = i;
    ShadeHit(&sg);
    const KtRGB op = {Clamp01(sg.out_opacity.r), Clamp01(sg.out_opacity.g), Clamp01(sg.out_opacity.b)};
    T = T * (kWhite - op);
    if (AllBelow(T, pass)) return false;
  }
  return true;
}

bool ThroughAtmosphere(const KtRay* ray, KtRGB& T, float pass) {
  if (!g_options->atmosphere || (ray->light && !LightAffectsVolumes(ray->light))) return true;
  KtShaderGlobals sg;
  ShaderGlobalsFromRay(&sg, ray);
  KtRGB ac, ao;
  float aa;
  ShadeAtmosphere(&sg, &ac, &ao, &aa);
  T = T * (kWhite - ao);
  return !AllBelow(T, pass);
}

uint32_t ShadowSlots(const OptionsData& o) {
  if (o.auto_transparency_mode == uint8_t(AutoTransparencyMode::kNever)) return 1;
  return o.auto_transparency_depth < 0 ? 1u : uint32_t(int64_t(o.auto_transparency_depth) + 1);
}

}  // namespace

void MakeShadowRay(KtRay* ray, const KtVector* L, KtNode* light, const KtShaderGlobals* sg, double dist) {
  // Every field is written below; a shadow ray has no direction derivatives.
  RayFromContext(ray, KI_RAY_SHADOW, sg);
  ray->context_data = nullptr;
  ray->dDdx = ray->dDdy = KtVector{0, 0, 0};
  const KtPoint& P = sg->point;
  const KtVector& ng = sg->geo_normal_facing;
  const int32_t k = Dot(*L, ng) > 0 ? 5 : -5;
  ray->origin = {OffsetAxis(P.x, ng.x, k), OffsetAxis(P.y, ng.y, k), OffsetAxis(P.z, ng.z, k)};
  const float d = StepFloat(float(dist), -5);
  const KtVector v = *L * d + (P - ray->origin);
  const double len = double(std::sqrt(Dot(v, v)));
  ray->dir = len != 0 ? v / float(len) : v;
  ray->light = light;
  ray->mindist = 0;
  const double bias = g_options ? double(g_options->luminaire_bias) : 0.0;
  ray->maxdist = len - bias > 0 ? len - bias : 0;
  ray->dOdx = sg->dp_dx;
  ray->dOdy = sg->dp_dy;
}

KtRGB TraceShadowRay(const KtRay* ray, bool own_object_only) {
  const ThreadShadingRecord* record = ThreadRecord(ray->tid);
  if (!record || !record->sample_pool || !g_options || RenderStopping()) return kBlack;
  const OptionsData& o = *g_options;
  MemPoolScope scope(record->sample_pool);
  HitList* list = HitListCreate(record->sample_pool, ShadowSlots(o), float(ray->maxdist), true);
  if (!list) return kBlack;
  // Without transparency the nearest surface alone decides, opaque or not.
  list->keep_nearest = o.auto_transparency_mode == uint8_t(AutoTransparencyMode::kNever);
  if (own_object_only && ray->psg && ray->psg->hit_data) {
    ObjectRef own = ray->psg->hit_data->hit_ref;
    IntersectObject(&own, &ray->psg->world_to_object, ray, list);
  } else {
    TraceHitList(ray, list);
  }
  if (list->done) return kWhite;
  const float pass = 1 - o.auto_transparency_threshold;
  KtRGB T = kWhite, Vo = {0, 0, 0};
  if (!ThroughSurfaces(ray, list, T, pass) || !ThroughAtmosphere(ray, T, pass)) return kWhite;
  if (!ShadowThroughVolumes(ray, list, &Vo)) return kWhite;
  return kWhite - T * (kWhite - Vo);
}

}  // namespace kivrel
