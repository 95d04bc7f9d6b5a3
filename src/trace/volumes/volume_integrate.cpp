// Volume integration of one stretch of a ray: march the volumes, then gather the direct light
// they scatter one light at a time and the indirect light with rays scattered by their phase
// function. Flat and deep output run the same integration; deep output also keeps one sample
// per step, receives each piece of scattered light in the sample of its step, and merges the
// samples at the end.
#include "trace/volume_integrate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "bsdf/phase.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/light.h"
#include "ki/trace.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/lighting.h"
#include "trace/sample_site.h"
#include "trace/shader_globals.h"
#include "trace/trace.h"
#include "trace/volumes/scatter_distributions.h"
#include "trace/volumes/volume_march.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};
constexpr float kMaxU = 0.99999994f;
constexpr uint32_t kDirectSeed = 47;
constexpr uint32_t kIndirectSeed = 53;
constexpr uint32_t kRouletteSeed = 59;

float MaxOf(const KtRGB& c) { return std::fmax(c.r, std::fmax(c.g, c.b)); }
KtRGB Min(const KtRGB& a, const KtRGB& b) {
  return {std::fmin(a.r, b.r), std::fmin(a.g, b.g), std::fmin(a.b, b.b)};
}
KtRGB Exp(const KtRGB& x) { return {fast_expf(x.r), fast_expf(x.g), fast_expf(x.b)}; }
bool Finite(float x) { return std::isfinite(x); }

// The sweep over overlapping segments: each stretch between consecutive segment ends is
// marched with the segments that cover all of it.
struct ActiveVolumeSegments {
  int total = 0;  // segments in the sorted array
  int next = 0;   // the next one not yet taken
  int active_count = 0;
  float lo = 0, hi = 0;  // the current stretch
};

bool ActiveVolumeSegmentsNext(ActiveVolumeSegments* st, VolumeObject* const* sorted, VolumeObject** active) {
  bool have = false;
  if (st->active_count > 0) {
    st->lo = st->hi;
    st->hi = INFINITY;
    int kept = 0;
    for (int k = 0; k < st->active_count; ++k)
      if (active[k]->segment->t1 > st->lo) {
        st->hi = std::fmin(st->hi, active[k]->segment->t1);
        active[kept++] = active[k];
      }
    st->active_count = kept;
    have = kept > 0;
  }
  if (!have) {
    if (st->next == st->total) return false;
    active[0] = sorted[st->next++];
    st->active_count = 1;
    st->lo = active[0]->segment->t0;
    st->hi = active[0]->segment->t1;
  }
  while (st->next < st->total) {
    const VolumeIsection* s = sorted[st->next]->segment;
    if (s->t0 == st->lo) {
      active[st->active_count++] = sorted[st->next++];
      st->hi = std::fmin(st->hi, s->t1);
    } else {
      if (s->t0 > st->lo && s->t0 < st->hi) st->hi = s->t0;
      break;
    }
  }
  return true;
}

// The volumes of the ray that reach into [t_from, t_to], prepared and sorted by entry, with
// room for the active set of the sweep.
struct RayVolumes {
  VolumeObject* objects = nullptr;
  VolumeObject** sorted = nullptr;
  VolumeObject** active = nullptr;
  int count = 0;
};

bool Overlaps(const VolumeIsection* s, float t_from, float t_to) { return s->t0 <= t_to && t_from <= s->t1; }

bool PrepareVolumes(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, float t_from, float t_to,
                    MemPool* pool, RayVolumes* out) {
  int n = 0;
  for (const VolumeIsection* s = volumes; s; s = s->next) n += Overlaps(s, t_from, t_to) ? 1 : 0;
  if (n == 0) return true;
  out->objects = static_cast<VolumeObject*>(MemPoolAlloc(uint64_t(n) * sizeof(VolumeObject), pool));
  out->sorted = static_cast<VolumeObject**>(MemPoolAlloc(2 * uint64_t(n) * sizeof(VolumeObject*), pool));
  if (!out->objects || !out->sorted) return false;
  out->active = out->sorted + n;
  for (VolumeIsection* s = volumes; s; s = s->next) {
    if (!Overlaps(s, t_from, t_to)) continue;
    VolumeObject* v = &out->objects[out->count];
    PrepareVolumeObject(sg, ray, s, v);
    out->sorted[out->count++] = v;
  }
  // The hit list keeps a camera ray's segments in order already: an insertion sort finishes
  // in one pass, stays stable, and takes no scratch memory.
  for (int k = 1; k < n; ++k)
    for (int m = k; m > 0 && out->sorted[m]->segment->t0 < out->sorted[m - 1]->segment->t0; --m)
      std::swap(out->sorted[m], out->sorted[m - 1]);
  return true;
}

void MarchAll(const VolumeMarch& m, RayVolumes& v, float t_from, float t_to) {
  if (v.count == 1) {
    const VolumeIsection* s = v.objects[0].segment;
    VolumeObject* only = &v.objects[0];
    MarchVolumeInterval(m, &only, 1, std::fmax(s->t0, t_from), std::fmin(s->t1, t_to));
    return;
  }
  ActiveVolumeSegments st;
  st.total = v.count;
  while (ActiveVolumeSegmentsNext(&st, v.sorted, v.active)) {
    if (!(st.lo <= t_to && t_from <= st.hi)) continue;
    if (MarchVolumeInterval(m, v.active, st.active_count, std::fmax(st.lo, t_from), std::fmin(st.hi, t_to)))
      return;
  }
}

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
    if (!Finite(other_pdf)) continue;
    VolumeDirectLight(m, list->data[index], t, 1 / (0.5f * (pdf + other_pdf)), scale);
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
    if (index >= list->count) continue;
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

// The light phases, between which the context's point and lights are moved and put back.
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

void Integrate(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, VolumeResult* result,
               std::vector<DeepVolumeSample>* deep, float t_from, float t_to) {
  MemPool* pool = SamplePoolOf(sg->tid);
  if (!pool || !sg->hit_data || !g_options) return;
  AllLights(sg);
  sg->object = nullptr;
  sg->parent_object = nullptr;
  *result = VolumeResult{};
  int n = 0;
  for (const VolumeIsection* s = volumes; s; s = s->next) ++n;
  AddVolumeRayStats(ray, 1, n, 0);
  ScatterSegmentList segments;
  RayVolumes objects;
  if (!PrepareVolumes(sg, ray, volumes, t_from, t_to, pool, &objects)) return;
  const VolumeMarch m{sg, ray, &segments, result, deep, pool};
  if (objects.count) MarchAll(m, objects, t_from, t_to);
  GatherScatteredLight(m, sg->lights, sg->light_count);
  result->nonmatte_opacity = Min(result->nonmatte_opacity, result->opacity);
  sg->hit_data->volume_throughput *= kWhite - result->opacity;
}

// What a deep sample weighs for the merge: its light and its opacity.
float Significance(const DeepVolumeSample& s) {
  const KtRGB light = s.direct + s.indirect;
  return (light.r + light.g + light.b) / 3 + (s.opacity.r + s.opacity.g + s.opacity.b) / 3;
}

bool EmptyRange(const DeepVolumeSample& s) { return !(s.z_back > s.z_front); }

bool Exceeds(const KtRGB& c, float tolerance) {
  return c.r > tolerance || c.g > tolerance || c.b > tolerance;
}

DeepVolumeSample Candidate(const DeepVolumeSample& a, const DeepVolumeSample& r) {
  constexpr float kInsignificant = 0.0001f;
  if (Significance(r) < kInsignificant) return a;
  if (Significance(a) < kInsignificant) return r;
  if (EmptyRange(r)) return a;
  if (EmptyRange(a)) return r;
  return {a.direct + r.direct,
          a.indirect + r.indirect,
          a.opacity + r.opacity,
          a.nonmatte_opacity + r.nonmatte_opacity,
          a.z_front,
          r.z_back};
}

// Neighbouring samples merge while the merged one stays within the tolerances.
void MergeDeepSamples(DeepVolumeResult* result) {
  std::vector<DeepVolumeSample>& samples = result->samples;
  if (samples.size() < 2) return;
  DeepVolumeSample acc{};
  size_t written = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const DeepVolumeSample r = samples[i];
    const DeepVolumeSample c = Candidate(acc, r);
    if (Exceeds(c.opacity, result->opacity_tolerance) ||
        Exceeds(c.nonmatte_opacity, result->nonmatte_tolerance) ||
        Exceeds(c.direct, result->color_tolerance) || Exceeds(c.indirect, result->color_tolerance)) {
      if (!EmptyRange(acc)) samples[written++] = acc;
      acc = r;
    } else {
      acc = c;
    }
  }
  samples[written++] = acc;
  samples.resize(written);
}

}  // namespace

void VolumeIntegrate(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, VolumeResult* result,
                     float t_from, float t_to) {
  if (volumes) Integrate(sg, ray, volumes, result, nullptr, t_from, t_to);
}

void VolumeIntegrateDeep(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes,
                         DeepVolumeResult* result, float t_from, float t_to) {
  result->samples.clear();
  result->totals = VolumeResult{};
  const RenderContext* context = TheRenderContext();
  const double aa = context && context->aa_per_axis > 1 ? double(context->aa_per_axis) : 1.0;
  result->color_tolerance = 1e30f;
  result->opacity_tolerance = result->nonmatte_tolerance = float(aa * aa * 0.004);
  if (!volumes) return;
  Integrate(sg, ray, volumes, &result->totals, &result->samples, t_from, t_to);
  MergeDeepSamples(result);
}

}  // namespace kivrel
