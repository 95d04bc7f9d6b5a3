// Diffuse light around a normal: the light loop against a Lambertian lobe, and cosine-weighted
// rays for the light that other surfaces send, cached per shading point.
#include <bit>
#include <cstring>

#include "bsdf/diffuse.h"
#include "ki/bsdf.h"
#include "ki/trace.h"
#include "math/fast_math.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/light_loop.h"
#include "trace/lighting.h"
#include "trace/sample_site.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr uint32_t kDiffuseRaySeed = 23;
constexpr uint32_t kSubsurfaceRaySeed = 31;  // while subsurface scattering gathers irradiance
constexpr int32_t kSubsurfaceMode = 1;

// Compares bit patterns, not values: 0.0 and -0.0 count as different, which only costs the cache a
// miss.
bool SameBytes(const KtVector& a, const KtVector& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// N turned to the side of the geometric normal, then toward the viewer.
KtVector FacingNormal(const KtShaderGlobals* sg, const KtVector& N) {
  KtVector n = Dot(N, sg->geo_normal) < 0 ? -N : N;
  // The geometric normal decides this flip, so the shading normal stays on its side. With both
  // flips N comes back unchanged.
  return Dot(sg->geo_normal, sg->ray_dir) > 0 ? -n : n;
}

// The record is shared by the diffuse integrators, so the key must hold the bits of roughness 0
// for a Lambertian result. Those bits are all zero, hence the separate valid flag.
bool CacheHolds(const IndirectDiffuseCache& c, const KtShaderGlobals* sg, const KtVector& N) {
  return c.valid && c.key == std::bit_cast<uint32_t>(0.0f) && SameBytes(c.normal, N) &&
         SameBytes(c.geometric_normal, sg->geo_normal_facing) && SameBytes(c.position, sg->point);
}

void StoreCache(IndirectDiffuseCache& c, const KtShaderGlobals* sg, const KtVector& N, const KtRGB& value) {
  c.position = sg->point;
  c.normal = N;
  c.geometric_normal = sg->geo_normal_facing;
  c.key = std::bit_cast<uint32_t>(0.0f);
  c.value = value;
  c.valid = 1;
}

// The cosine-weighted direction for the pair (u1, u2) about the frame (u, v, N).
KtVector CosineDirection(const KtVector& u, const KtVector& v, const KtVector& N, float u1, float u2) {
  // A disk point lifted to the hemisphere: r * r + z * z = 1, so the result is unit length in an
  // orthonormal frame. For u1 = 0.25, r is 0.5 and z about 0.866.
  const float r = std::sqrt(u1), z = std::sqrt(1 - u1);
  const float sin_phi = fast_sinpif(2 * u2), cos_phi = fast_sinpif(2 * u2 + 0.5f);
  return u * (r * cos_phi) + v * (r * sin_phi) + N * z;
}

// The directions already follow the cosine, so the plain mean of the traced colours is the
// estimate, with no cosine or density factor per ray.
KtRGB GatherIndirect(KtShaderGlobals* sg, const KtVector& N, int32_t n) {
  SampleSite site;
  if (!SampleSiteOf(sg, &site)) return kBlack;
  const OptionsData& o = *g_options;
  const float start = o.GI_falloff_start_dist, stop = o.GI_falloff_stop_dist;
  KtVector u, v;
  KiBuildLocalFramePolar(&u, &v, &N);
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_DIFFUSE, &sg->point, nullptr, double(stop), sg);
  KtSamplerIterator it{};
  it.sg = sg;
  const bool sss = sg->hit_data->stats_mode == kSubsurfaceMode;
  SamplerIteratorInit(&it, site, n, sss ? kSubsurfaceRaySeed : kDiffuseRaySeed, 2);
  // Infinite when start equals stop, but then no distance lies strictly between them and
  // TraceFalloffRay never uses it.
  const float inv_range = 1 / (stop - start);
  KtRGB sum = kBlack;
  int count = 0;
  float uv[2];
  while (SamplerIteratorNext(&it, uv)) {
    const KtVector d = CosineDirection(u, v, N, uv[0], uv[1]);
    // Rays below the surface are not counted, so they do not darken the mean.
    if (Dot(d, sg->geo_normal_facing) <= 0) continue;
    ray.dir = d;
    ray.maxdist = double(stop);
    sum += TraceFalloffRay(ray, start, stop, inv_range);
    ++count;
  }
  // Divides by the rays kept, not by those drawn: with 16 drawn and 4 below the surface, by 12.
  // When none is kept the result is black.
  return count ? sum / float(count) : kBlack;
}

}  // namespace

// Fades a hit between start and stop into the background. With start 10, stop 20 and a hit at 15,
// f is 0.5 and each side gives half. The background is looked up only inside that range.
KtRGB TraceFalloffRay(const KtRay& ray, float start, float stop, float inv_range) {
  KtTraceResult result;
  KiTrace(&ray, &result);
  if (!result.object || !(result.z > start && result.z < stop)) return result.color;
  const float f = (float(result.z) - start) * inv_range;
  KtTraceResult background;
  KiTraceBackground(&ray, &background);
  return result.color * (1 - f) + f * background.color;
}

KtRGB IntegrateDirectDiffuse(KtShaderGlobals* sg, const KtVector* N) {
  HitData* hd = LightingHitData(sg);
  if (!hd || !N) return kBlack;
  OrenNayarBsdf lambert(FacingNormal(sg, *N), sg->geo_normal_facing, 0, FrameKind::kPolar);
  const bool sss = hd->stats_mode == kSubsurfaceMode;
  KtRGB sum = kBlack;
  // Must come before the loop: it readies the light list that KiLightsGetSample steps through,
  // setting sg->light for each sample.
  KiLightsPrepare(sg);
  while (KiLightsGetSample(sg)) {
    const LightData* d = LightDataOf(sg->light);
    if (!d || !d->params.affect_diffuse) continue;
    // While subsurface scattering gathers irradiance, the light's sss scale replaces its diffuse
    // one; affect_diffuse applies in both cases.
    const float weight = sss ? d->params.sss : d->params.diffuse;
    if (weight > 0) sum += weight * EvaluateLightSample(sg, &lambert);
  }
  return sum;
}

KtRGB IntegrateIndirectDiffuse(KtShaderGlobals* sg, const KtVector* N) {
  const OptionsData* o = g_options;
  if (!o || !N || int32_t(sg->diffuse_depth) >= o->GI_diffuse_depth) return kBlack;
  HitData* hd = LightingHitData(sg);
  if (!hd) return kBlack;
  IndirectDiffuseCache& cache = hd->indirect_diffuse;
  // A hit needs the same point, normal and faced geometric normal, byte for byte, and traces no
  // rays.
  if (CacheHolds(cache, sg, *N)) return cache.value;
  if (o->GI_diffuse_samples <= 0) return kBlack;
  const KtRGB value = GatherIndirect(sg, *N, o->GI_diffuse_samples);
  // The normal is stored as the caller passed it, since CacheHolds compares it in that form. Black
  // results are kept too.
  StoreCache(cache, sg, *N, value);
  return value;
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtRGB KiDirectDiffuse(const KtVector* N, KtShaderGlobals* sg) {
  // The integrators take the context first and check N themselves; only a null context is caught
  // here.
  return sg ? IntegrateDirectDiffuse(sg, N) : KtRGB{0, 0, 0};
}

KI_VISIBLE KtRGB KiIndirectDiffuse(const KtVector* N, KtShaderGlobals* sg) {
  return sg ? IntegrateIndirectDiffuse(sg, N) : KtRGB{0, 0, 0};
}

KI_END_DECLS
