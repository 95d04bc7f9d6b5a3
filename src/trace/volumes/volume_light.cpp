// The light that the volumes of a ray scatter towards its origin: direct light one light at a
// time, from distances drawn half by the scattering and half by the light, and indirect light
// along diffuse rays drawn by the phase function, cut by Russian roulette on the path's
// throughput. Deep output also receives each piece in the sample of the step it came from.
#include "trace/volumes/volume_light.h"

#include <algorithm>
#include <cmath>

#include "bsdf/phase.h"
#include "ki/light.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/lighting.h"
#include "trace/sample_site.h"
#include "trace/volumes/scatter_distributions.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr float kMaxU = 0.99999994f;
constexpr uint32_t kDirectSeed = 47;
constexpr uint32_t kIndirectSeed = 53;
constexpr uint32_t kRouletteSeed = 59;

float MaxOf(const KtRGB& c) { return std::fmax(c.r, std::fmax(c.g, c.b)); }
KtRGB Exp(const KtRGB& x) { return {fast_expf(x.r), fast_expf(x.g), fast_expf(x.b)}; }
bool Finite(float x) { return std::isfinite(x); }

// The phase function toward the ray origin; c is the cosine between the ray and the direction
// toward the light.
float Phase(float g, float c) { return HenyeyGreenstein(g)(std::clamp(c, -1.0f, 1.0f)); }

// Adds light scattered in segment seg to the totals and, for deep output, to its step's sample.
void AddScattered(const VolumeMarch& m, const ScatterSegment& seg, KtRGB VolumeResult::*field,
                  KtRGB DeepVolumeSample::*deep_field, const KtRGB& light) {
  m.result->*field += light;
  if (m.deep && seg.deep_index >= 0 && size_t(seg.deep_index) < m.deep->size())
    (*m.deep)[size_t(seg.deep_index)].*deep_field += light;
}

// The direct light of the context's single listed light scattered at distance t of seg.
void VolumeDirectLight(const VolumeMarch& m, const ScatterSegment& seg, float t, float weight, float scale) {
  KtShaderGlobals* sg = m.sg;
  HitData* hd = sg->hit_data;
  sg->point = sg->ray_origin + t * sg->ray_dir;
  sg->object_point = sg->point;
  const float f = (t - seg.t0) / (seg.t1 - seg.t0);
  const KtRGB S = weight * seg.sigma_s * Exp(-(f * (seg.t1 - seg.t0)) * seg.sigma_t);
  // The light loop weighs the unoccluded light by S before it decides that it is too dim to
  // be worth a shadow ray.
  hd->low_light_weight = &S;
  KtRGB sum = kBlack;
  KiLightsPrepare(sg);
  while (KiLightsGetSample(sg)) {
    const LightData* d = LightDataOf(sg->light);
    const float volume = d ? d->params.volume : 0.0f;
    sum += (volume * Phase(seg.g, Dot(sg->ray_dir, sg->light_dir)) * sg->light_sample_weight) *
           sg->light_radiance;
  }
  hd->low_light_weight = nullptr;
  AddScattered(m, seg, &VolumeResult::direct, &DeepVolumeSample::direct, sum * S * scale);
}

// The light's own span along the ray and the point to sample toward; false when it cannot
// light the volumes.
bool LightTakesPart(const KtShaderGlobals* sg, KtNode* light, KtPoint* position) {
  const LightData* d = LightDataOf(light);
  const KtLightMethods* methods = LightMethodsOf(light);
  if (!d || !(d->light_flags & LIGHT_VOLUMES) || !methods || !methods->volumeSegment) return false;
  float t0 = 0, t1 = 0;
  return methods->volumeSegment(light, sg->tid, &sg->ray_origin, &sg->ray_dir, &t0, &t1, position,
                                float(sg->ray_length), sg->time);
}

// One light over the scattering segments: half the samples follow the scattering, half the
// light (its angle, or the segments uniformly for lights without a position), and each is
// weighed by the mean of the two densities.
void GatherLight(const VolumeMarch& m, const SampleSite& site, KtNode* light) {
  KtShaderGlobals* sg = m.sg;
  KtPoint p;
  if (!LightTakesPart(sg, light, &p)) return;
  const LightData* d = LightDataOf(light);
  const ScatterSegmentList* list = m.segments;
  const int samples = sg->diffuse_depth == 0 && sg->glossy_depth == 0 ? d->params.volume_samples : 1;
  const DensityVolumeSampleDistribution density(list);
  const UniformVolumeSampleDistribution uniform(list);
  const KtVector op = p - sg->ray_origin;
  const float t_closest = Dot(op, sg->ray_dir);
  const EquiAngularVolumeSampleDistribution angular(list, t_closest, Length(Cross(op, sg->ray_dir)));
  // A light without a position, or on the ray's own line, cannot be sampled by its angle.
  const bool positional =
      d->light_kind != kLightDistant && d->light_kind != kLightSkydome && angular.usable();
  const VolumeSampleDistribution& other_kind = positional
                                                   ? static_cast<const VolumeSampleDistribution&>(angular)
                                                   : static_cast<const VolumeSampleDistribution&>(uniform);
  KtSamplerIterator it{};
  it.sg = sg;
  SamplerIteratorInit(&it, site, samples, kDirectSeed, 3);
  if (it.count <= 0) return;
  const float scale = 1.0f / float(it.count);
  float u[3];
  while (SamplerIteratorNext(&it, u)) {
    const float u3 = std::fmin(u[2], kMaxU);
    sg->hit_data->light_loop.fixed_light_uv = {u[0], u[1]};
    const bool by_density = u3 < 0.5f;
    const VolumeSampleDistribution& drawn =
        by_density ? static_cast<const VolumeSampleDistribution&>(density) : other_kind;
    const VolumeSampleDistribution& other =
        by_density ? other_kind : static_cast<const VolumeSampleDistribution&>(density);
    uint32_t index = 0;
    float pdf = 0;
    const float t = drawn.sample(&index, &pdf, by_density ? 2 * u3 : 2 * (u3 - 0.5f));
    if (index >= list->count || !Finite(pdf)) continue;
    const float other_pdf = other.pdf(index, t);
    // A draw of no density in either distribution has no finite weight; it counts as zero.
    const float mean_pdf = 0.5f * (pdf + other_pdf);
    if (!Finite(other_pdf) || !(mean_pdf > 0)) continue;
    VolumeDirectLight(m, list->data[index], t, 1 / mean_pdf, scale);
  }
}

void GatherDirect(const VolumeMarch& m, const SampleSite& site, KtNode** lights, int32_t light_count) {
  KtShaderGlobals* sg = m.sg;
  for (int32_t i = 0; i < light_count; ++i) {
    KtNode* light = lights[i];
    sg->lights = &light;
    sg->light_count = 1;
    GatherLight(m, site, light);
  }
}

// A direction about d with cosine cos_theta and azimuth 2 pi u2.
KtVector ScatterDirection(const KtVector& d, float cos_theta, float u2) {
  const float sin_theta = std::sqrt(std::fmax(0.0f, 1 - cos_theta * cos_theta));
  const float sin_phi = fast_sinpif(2 * u2), cos_phi = fast_sinpif(2 * u2 + 0.5f);
  // A frame about d from d with its smallest component replaced by 1 (ties to z, then y).
  KtVector c = d;
  const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
  if (az <= ax && az <= ay)
    c.z = 1;
  else if (ay <= ax)
    c.y = 1;
  else
    c.x = 1;
  KtVector a = Cross(c, d);
  const float len = Length(a);
  if (len != 0) a = a / len;
  const KtVector b = Cross(d, a);
  return cos_theta * d + (sin_theta * cos_phi) * a + (sin_theta * sin_phi) * b;
}

float HenyeyGreensteinCosine(float g, float u1) {
  if (g == 0) return 1 - 2 * u1;
  const float k = (1 - g * g) / (1 - g + 2 * g * u1);
  return (1 + g * g - k * k) / (2 * g);
}

// Russian roulette tied to the path throughput: the sample's weight, or false when the sample
// is dropped. A path that carries nothing any more takes no further rays.
bool Roulette(const SampleSite& site, const KtRGB& throughput, KtRGB* w) {
  const float most = MaxOf(throughput);
  if (!(most > 0)) return false;
  const float q = std::fmin(1.0f, std::sqrt(MaxOf(*w * throughput) / most));
  const float xi = StratifiedSample1D(site, 0, 1, kRouletteSeed, true);
  if (!(q > xi)) return false;
  *w = *w / q;
  return true;
}

void GatherIndirect(const VolumeMarch& m, const SampleSite& site) {
  KtShaderGlobals* sg = m.sg;
  const OptionsData& o = *g_options;
  const ScatterSegmentList* list = m.segments;
  const DensityVolumeSampleDistribution density(list);
  const float start = o.GI_falloff_start_dist, stop = o.GI_falloff_stop_dist;
  const float inv_range = 1 / (stop - start);
  HitData* hd = sg->hit_data;
  KtSamplerIterator it{};
  it.sg = sg;
  SamplerIteratorInit(&it, site, o.volume_indirect_samples, kIndirectSeed, 3);
  if (it.count <= 0) return;
  const float scale = 1.0f / float(it.count);
  float u[3];
  while (SamplerIteratorNext(&it, u)) {
    uint32_t index = 0;
    float pdf = 0;
    const float t = density.sample(&index, &pdf, std::fmin(u[2], kMaxU));
    if (index >= list->count || !(pdf > 0) || !Finite(pdf)) continue;
    const ScatterSegment& seg = list->data[index];
    KtRGB w = seg.sigma_s * Exp(-(t - seg.t0) * seg.sigma_t) / pdf;
    const KtRGB throughput = hd->volume_throughput;
    if (!Roulette(site, throughput, &w)) continue;
    const KtPoint origin = sg->ray_origin + t * sg->ray_dir;
    const KtVector dir = ScatterDirection(sg->ray_dir, HenyeyGreensteinCosine(seg.g, u[0]), u[1]);
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_DIFFUSE, &origin, &dir, double(stop), sg);
    hd->volume_throughput = throughput * w;
    const KtRGB colour = TraceFalloffRay(ray, start, stop, inv_range);
    hd->volume_throughput = throughput;
    AddScattered(m, seg, &VolumeResult::indirect, &DeepVolumeSample::indirect, colour * w * scale);
  }
}

}  // namespace

void GatherScatteredLight(const VolumeMarch& m, KtNode** lights, int32_t light_count) {
  KtShaderGlobals* sg = m.sg;
  const OptionsData& o = *g_options;
  if (sg->ray_type == KI_RAY_SHADOW || m.segments->count == 0 || o.ignore_atmosphere || o.ignore_shaders)
    return;
  SampleSite site;
  if (!SampleSiteOf(sg, &site)) return;
  const KtPoint point = sg->point, object_point = sg->object_point;
  GatherDirect(m, site, lights, light_count);
  sg->lights = lights;
  sg->light_count = light_count;
  if (o.volume_indirect_samples > 0 && int32_t(sg->diffuse_depth) < o.GI_volume_depth)
    GatherIndirect(m, site);
  sg->point = point;
  sg->object_point = object_point;
}

}  // namespace kivrel
