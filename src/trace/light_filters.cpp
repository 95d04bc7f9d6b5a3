// Finishing a light sample: the light's filters work on the context in place, then a shadow
// ray decides how much of what is left arrives, unless the sample is too dark to be worth one.
#include <atomic>
#include <cmath>

#include "core/stats.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "scene/node.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/lighting.h"
#include "trace/shader_calls.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};

KtVector Column(const KtMatrix& m, int c) { return {m[0][c], m[1][c], m[2][c]}; }

// Puts the point into the spot's projection: u, v across the beam and their screen
// derivatives through the gradient of the projection at the point.
void ProjectIntoSpot(KtShaderGlobals* sg, const SpotProjection& sp) {
  const KtMatrix& M = sp.world_to_light;
  const KtPoint& p = sg->point;
  const KtVector Mx = Column(M, 0), My = Column(M, 1), Mz = Column(M, 2);
  const KtVector q = {Dot(p, Mx) + M[3][0], Dot(p, My) + M[3][1], Dot(p, Mz) + M[3][2]};
  const float w = 1 / (q.z * sp.k);
  const KtVector grad_u = 0.5f * (Mx * w - Mz * (q.x * w * w * sp.k));
  const KtVector grad_v = -0.5f * (My * w - Mz * (q.y * w * w * sp.k));
  sg->u = (sp.x + 1) / 2;
  sg->v = 1 - (sp.y + 1) / 2;
  sg->du_dx = Dot(grad_u, sg->dp_dx);
  sg->du_dy = Dot(grad_u, sg->dp_dy);
  sg->dv_dx = Dot(grad_v, sg->dp_dx);
  sg->dv_dy = Dot(grad_v, sg->dp_dy);
}

// The filter running on this thread, and whether it reached the light loop.
struct FilterRun {
  bool entered_loop = false;
};
thread_local FilterRun* t_filter_run = nullptr;
// Set by the first filter that runs and never cleared. Until then no thread can be inside a
// filter, and the light loop's entries, which ask on every shading point, spare the lookup of
// the thread-local record, a library call in a shared object.
std::atomic<bool> g_filter_ran{false};

std::atomic<bool> g_warned_loop_filter{false};

// What a filter that reached the light loop may have changed, put back so that it counts as
// skipped: the sample's fields and the loop's own state.
struct SampleSnapshot {
  explicit SampleSnapshot(const KtShaderGlobals* sg)
      : light(sg->light),
        dir(sg->light_dir),
        distance(sg->light_distance),
        radiance(sg->light_radiance),
        unoccluded(sg->light_radiance_unoccluded),
        shadow(sg->light_shadow),
        weight(sg->light_sample_weight),
        count(sg->light_sample_count) {
    if (sg->hit_data) loop = sg->hit_data->light_loop;
  }
  void restore(KtShaderGlobals* sg) const {
    sg->light = light;
    sg->light_dir = dir;
    sg->light_distance = distance;
    sg->light_radiance = radiance;
    sg->light_radiance_unoccluded = unoccluded;
    sg->light_shadow = shadow;
    sg->light_sample_weight = weight;
    sg->light_sample_count = count;
    if (sg->hit_data) sg->hit_data->light_loop = loop;
  }
  KtNode* light;
  KtVector dir;
  float distance;
  KtRGB radiance, unoccluded, shadow;
  float weight;
  uint16_t count;
  LightLoopState loop{};
};

void EvaluateFilter(KtNode* filter, KtShaderGlobals* sg) {
  CountShaderCall(sg, ShaderCallRecord::kLightFilter);
  // In a volume context the filter may still be in its lazy update on another thread.
  if (sg->context_kind == KI_CTX_VOLUME)
    EvaluateShaderDirectly(filter, sg);
  else
    EvaluateShaderNode(filter, sg);
}

void RunFilter(KtNode* filter, KtNode* light, KtShaderGlobals* sg) {
  const SampleSnapshot before(sg);
  FilterRun run;
  if (!g_filter_ran.load(std::memory_order_relaxed)) g_filter_ran.store(true, std::memory_order_relaxed);
  t_filter_run = &run;
  EvaluateFilter(filter, sg);
  t_filter_run = nullptr;
  if (!run.entered_loop) return;
  before.restore(sg);
  if (!g_warned_loop_filter.exchange(true, std::memory_order_relaxed))
    KiMsgWarning("[lights] %s: filter %s runs a light loop of its own and is skipped", NodeName(light),
                 NodeName(filter));
}

void RunFilters(KtNode* light, const LightData* d, KtShaderGlobals* sg) {
  const KtArray* filters = d->params.filters;
  if (!filters || !filters->data) return;
  // A sample taken inside a filter: that filter is skipped, and so are these.
  if (InsideLightFilter()) return;
  const SpotProjection* spot = nullptr;
  if (d->light_kind == kLightSpot && sg->hit_data)
    spot = static_cast<const SpotProjection*>(sg->hit_data->light_loop.current.light_data);
  const SurfaceCoords coords = SurfaceCoords::Of(sg);
  if (spot) ProjectIntoSpot(sg, *spot);
  const KtParamValue out = sg->out;
  auto* const* nodes = static_cast<KtNode* const*>(filters->data);
  for (uint32_t i = 0; i < filters->nelements; ++i)
    if (nodes[i]) RunFilter(nodes[i], light, sg);
  sg->out = out;
  if (spot) coords.restore(sg);
}

// The low-light threshold doubles with every bounce; distant lights on surfaces are never
// culled, since they reach everything at full strength. A product with a power of two rounds
// as ldexp does, without the library call on every sample.
float LowLightThreshold(const LightData* d, const KtShaderGlobals* sg) {
  if (d->light_kind == kLightDistant && sg->context_kind != KI_CTX_VOLUME) return 0;
  const int exponent = (int(sg->diffuse_depth) + int(sg->glossy_depth)) % 32;
  return (g_options ? g_options->low_light_threshold : 0.0f) * float(1u << exponent);
}

bool TooDark(const KtRGB& r, const KtRGB* weight, float limit) {
  const KtRGB w = weight ? r * *weight : r;
  return !(std::fabs(w.r) > limit || std::fabs(w.g) > limit || std::fabs(w.b) > limit);
}

// Bumped normals can lean toward a light that the smooth surface hides: the light is faded
// out toward the smooth horizon instead of cut off there. 0 means no light arrives.
float TerminatorFactor(const KtShaderGlobals* sg) {
  const KtVector& nf = sg->normal_facing;
  const KtVector n = sg->normal == nf ? sg->normal_unbumped : -sg->normal_unbumped;
  if (n == nf) return 1;
  const float c1 = Dot(sg->light_dir, n);
  if (c1 <= 0.0001f) return 0;
  const float c2 = std::fmax(-1.0f, std::fmin(1.0f, Dot(n, nf)));
  return 2 / (1 + std::sqrt(1 + (1 - c1 * c1) * (1 - c2 * c2) / (c1 * c1)));
}

// The shadow of one sample: folds the blocked share into the occlusion and returns the
// radiance that the shading terminator lets through.
KtRGB Shadow(KtNode* light, const LightData* d, KtShaderGlobals* sg, float density, KtRGB r) {
  const HitData* hd = sg->hit_data;
  if (TooDark(r, hd->low_light_weight, LowLightThreshold(d, sg) * density)) {
    sg->light_radiance_unoccluded = r = kBlack;
  } else {
    const float f = sg->context_kind == KI_CTX_SURFACE && hd->stats_mode == 0 ? TerminatorFactor(sg) : 1.0f;
    if (f > 0) {
      KtRay ray;
      MakeShadowRay(&ray, &sg->light_dir, light, sg, double(sg->light_distance));
      const KtRGB o = TraceShadowRay(&ray, false);
      sg->light_shadow = kWhite - (kWhite - o) * (kWhite - sg->light_shadow);
    }
    r *= f;
  }
  sg->light_shadow *= d->params.shadow_density;
  return r;
}

bool FullyBlocked(const KtRGB& c) { return c.r >= 1 && c.g >= 1 && c.b >= 1; }

KtRGB Abs(const KtRGB& c) { return {std::fabs(c.r), std::fabs(c.g), std::fabs(c.b)}; }

}  // namespace

bool InsideLightFilter() {
  // The thread's own store comes before any filter it runs, so it always sees it.
  if (!g_filter_ran.load(std::memory_order_relaxed) || !t_filter_run) return false;
  t_filter_run->entered_loop = true;
  return true;
}

void ApplyLightFiltersAndShadows(KtNode* light, KtShaderGlobals* sg, float density) {
  ApplyLightFiltersAndShadows(light, LightDataOf(light), sg, density);
}

void ApplyLightFiltersAndShadows(KtNode* light, const LightData* d, KtShaderGlobals* sg, float density) {
  sg->light_shadow = kBlack;
  if (!d) {
    sg->light_radiance = sg->light_radiance_unoccluded;
    return;
  }
  if (d->light_flags & LIGHT_HAS_FILTERS) RunFilters(light, d, sg);
  KtRGB r = sg->light_radiance_unoccluded;
  const HitData* hd = sg->hit_data;
  if (hd && !sg->unshadowed_lighting && hd->light_loop.current.trace_shadows &&
      !FullyBlocked(sg->light_shadow))
    r = Shadow(light, d, sg, density, r);
  const KtRGB& occ = sg->light_shadow;
  if (d->light_flags & LIGHT_SHADOW_COLOR)
    sg->light_radiance = r * (kWhite - occ + occ * Abs(d->params.shadow_color));
  else
    sg->light_radiance = r * (kWhite - occ);
}

}  // namespace kivrel
