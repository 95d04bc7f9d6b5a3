// A reflectance object meets the light: the contribution of the light loop's current sample,
// with area lights weighed against a BSDF sample by the power heuristic, and the indirect
// light the object gathers through rays of its own.
#include <cmath>

#include "context/render_context.h"
#include "ki/trace.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/light_loop.h"
#include "trace/lighting.h"
#include "trace/sample_site.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr uint32_t kMisBsdfSeed = 4;
constexpr uint32_t kDiffuseRaySeed = 23;
constexpr uint32_t kGlossyRaySeed = 27;

bool IsZero(const KtVector& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

// The power heuristic for the chosen density a against the other b, over n samples: the pair
// is skipped when it carries nothing or is too large to weigh.
bool PowerWeight(float a, float b, uint32_t n, float* weight) {
  const float d = a * a + b * b;
  if (!(d > 0 && d <= 1e30f)) return false;
  *weight = a / (d * float(n));
  return true;
}

// The light fields of the context and the loop's current state, kept around the BSDF half of
// the estimate so that the walk over the light list goes on unchanged.
struct SavedLightFields {
  explicit SavedLightFields(KtShaderGlobals* sg)
      : sg_(sg),
        light_(sg->light),
        dir_(sg->light_dir),
        distance_(sg->light_distance),
        radiance_(sg->light_radiance),
        unoccluded_(sg->light_radiance_unoccluded),
        shadow_(sg->light_shadow),
        weight_(sg->light_sample_weight),
        count_(sg->light_sample_count),
        current_(sg->hit_data->light_loop.current) {}
  ~SavedLightFields() {
    sg_->light = light_;
    sg_->light_dir = dir_;
    sg_->light_distance = distance_;
    sg_->light_radiance = radiance_;
    sg_->light_radiance_unoccluded = unoccluded_;
    sg_->light_shadow = shadow_;
    sg_->light_sample_weight = weight_;
    sg_->light_sample_count = count_;
    sg_->hit_data->light_loop.current = current_;
  }
  SavedLightFields(const SavedLightFields&) = delete;
  SavedLightFields& operator=(const SavedLightFields&) = delete;

 private:
  KtShaderGlobals* sg_;
  KtNode* light_;
  KtVector dir_;
  float distance_;
  KtRGB radiance_, unoccluded_, shadow_;
  float weight_;
  uint16_t count_;
  LightSampleState current_;
};

// The BSDF half: a direction drawn from the object, stratified over the light's samples, and
// what the light sends back along it.
KtRGB BsdfTerm(KtShaderGlobals* sg, Bsdf* b, const KtVector& wo, uint32_t n, float s) {
  LightSampleState& cur = sg->hit_data->light_loop.current;
  SampleSite site;
  if (!SampleSiteOf(sg, &site)) return kBlack;
  const KtPoint2 uv = PatternSample2D(site, cur.sample_index, int(n), kMisBsdfSeed, true);
  RayDifferential wi{};
  if (!b->sample(sg, &wo, &wi, nullptr, nullptr, uv.x, uv.y)) return kBlack;
  if (std::fabs(wi.dir.x) < 0.0001f && std::fabs(wi.dir.y) < 0.0001f && std::fabs(wi.dir.z) < 0.0001f)
    return kBlack;
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_GLOSSY, &sg->point, &wi.dir, kIntegratorRayLength, sg);
  KtNode* light = sg->light;
  const KtLightMethods* m = LightMethodsOf(light);
  // The light answers into values of our own: most BSDF directions miss it, and a miss then
  // leaves the context as it was without saving and restoring the sample's fields.
  KtRGB radiance = sg->light_radiance_unoccluded;
  float distance = sg->light_distance, pl = 1;
  if (!m || !m->evalRay || !m->evalRay(light, sg->tid, cur.light_data, &ray, &radiance, &distance, &pl))
    return kBlack;
  SavedLightFields saved(sg);
  sg->light_radiance_unoccluded = radiance;
  sg->light_distance = distance;
  sg->light_dir = ray.dir;
  FinishLightSample(light, LightDataOf(light), sg, pl);
  cur.mis_radiance = sg->light_radiance;
  cur.pdf = pl;
  sg->light_sample_weight = 1 / (float(n) * pl);
  float pb = 0, w;
  const KtRGB f = b->eval(&wo, &ray.dir, &pb);
  return PowerWeight(pb, pl, n, &w) ? f * cur.mis_radiance * (s * w) : kBlack;
}

struct GatherSettings {
  int32_t samples;
  uint32_t seed;
};

// How many rays of the object's kind the point may trace; false past the depth limits.
bool GatherFor(const KtShaderGlobals* sg, const Bsdf* b, GatherSettings* out) {
  const OptionsData* o = g_options;
  if (!o) return false;
  if (b->ray_type == kBsdfGlossy) {
    if (int32_t(sg->glossy_depth) >= o->GI_glossy_depth) return false;
    *out = {o->GI_glossy_samples, kGlossyRaySeed};
  } else if (b->ray_type == kBsdfDiffuse) {
    if (int32_t(sg->diffuse_depth) >= o->GI_diffuse_depth) return false;
    *out = {o->GI_diffuse_samples, kDiffuseRaySeed};
  } else {
    return false;
  }
  return out->samples > 0;
}

}  // namespace

KtRGB EvaluateLightSample(KtShaderGlobals* sg, Bsdf* b) {
  if (!sg->hit_data || !sg->light) return kBlack;
  const LightSampleState& cur = sg->hit_data->light_loop.current;
  const float s = cur.scale != 0 ? 1 / cur.scale : 0;
  const KtVector wo = -sg->ray_dir;
  const LightData* d = LightDataOf(sg->light);
  const bool light_only =
      !cur.mis || (d && (d->light_flags & LIGHT_DIFFUSE_NO_MIS) && b->ray_type == kBsdfDiffuse);
  if (light_only) {
    if (IsZero(sg->light_dir)) return kBlack;
    return b->eval(&wo, &sg->light_dir, nullptr) * sg->light_radiance * (sg->light_sample_weight * s);
  }
  const uint32_t n = sg->light_sample_count ? sg->light_sample_count : 1;
  KtRGB sum = kBlack;
  if (!IsZero(sg->light_dir)) {
    float pb = 0, w;
    const KtRGB f = b->eval(&wo, &sg->light_dir, &pb);
    if (PowerWeight(cur.pdf, pb, n, &w)) sum += f * cur.mis_radiance * (s * w);
  }
  return sum + BsdfTerm(sg, b, wo, n, s);
}

KtRGB IntegrateBsdf(KtShaderGlobals* sg, Bsdf* b) {
  GatherSettings g;
  if (!GatherFor(sg, b, &g) || !LightingHitData(sg)) return kBlack;
  SampleSite site;
  if (!SampleSiteOf(sg, &site)) return kBlack;
  KtRay ray;
  KiMakeRay(&ray, b->ray_type, &sg->point, nullptr, kIntegratorRayLength, sg);
  KtSamplerIterator it{};
  it.sg = sg;
  SamplerIteratorInit(&it, site, g.samples, g.seed, 2);
  const KtVector wo = -sg->ray_dir;
  KtRGB sum = kBlack;
  float uv[2];
  while (SamplerIteratorNext(&it, uv)) {
    RayDifferential wi{};
    KtRGB weight;
    if (!b->sample(sg, &wo, &wi, &weight, nullptr, uv[0], uv[1])) continue;
    sum += TraceSampledDirection(&ray, wi).color * weight;
  }
  return it.count > 0 ? sum / float(it.count) : kBlack;
}

}  // namespace kivrel
