// Light through refractive microfacet surfaces: refracted rays sampled from the surface's lobe,
// traced, and dimmed by the distance they travel inside the medium. A dispersive surface gives
// each sample its own wavelength, which everything traced under it inherits.
#include <cmath>

#include "bsdf/microfacet.h"
#include "ki/trace.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/light_loop.h"
#include "trace/lighting.h"
#include "trace/sample_site.h"
#include "trace/spectral.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};
constexpr uint32_t kDirectionSeed = 373;
constexpr uint32_t kWavelengthSeed = 379;

// What one unit of distance inside the medium lets through, as exponents per channel.
struct Absorption {
  bool active;  // a white medium never dims
  KtRGB sigma;  // ln of the clamped transmittance; -inf for a channel that passes nothing

  explicit Absorption(const KtRGB& t) {
    const KtRGB c = {Clamp(t.r), Clamp(t.g), Clamp(t.b)};
    active = !(c == kWhite);
    sigma = {std::log(c.r), std::log(c.g), std::log(c.b)};
  }
  // The fast exponential clamps at -72, so a black channel goes to about 5e-32, never NaN.
  KtRGB over(float distance) const {
    return {fast_expf(sigma.r * distance), fast_expf(sigma.g * distance), fast_expf(sigma.b * distance)};
  }
  static float Clamp(float c) { return c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f; }  // NaN gives 0
};

// Draws this sample's wavelength into the hit data, where the surface's refraction and the
// points its rays reach read it; the colour weight of that wavelength.
KtRGB ChooseWavelength(const SampleSite& site, HitData* hd) {
  const float xi = PatternSample2D(site, 0, 1, kWavelengthSeed, false).y;
  const WavelengthSample w = SampleWavelength(xi);
  hd->wavelength = w.nm;
  return w.weight;
}

}  // namespace

KtRGB IntegrateMicrofacetBtdf(KtShaderGlobals* sg, MicrofacetBsdf* b, KtRGB transmittance) {
  HitData* hd = LightingHitData(sg);
  SampleSite site;
  if (!g_options || !hd || !SampleSiteOf(sg, &site)) return kBlack;
  const OptionsData& o = *g_options;
  if (int32_t(sg->refraction_depth) >= o.GI_refraction_depth || o.GI_refraction_samples <= 0) return kBlack;
  const int n = b->mirror ? 1 : o.GI_refraction_samples;
  const Absorption medium(transmittance);
  // A nested call finds the wavelength of the outer one and keeps it.
  const bool disperse = b->dispersion && hd->wavelength == 0.0f;
  // A ray that meets the surface from its front enters the medium, so what it brings back has
  // crossed it; one that arrives from behind is leaving the medium.
  const bool dims = medium.active && Dot(sg->ray_dir, sg->geo_normal) <= 0.0f;

  KtRay ray;
  KiMakeRay(&ray, KI_RAY_REFRACTION, &sg->point, nullptr, kIntegratorRayLength, sg);
  KtSamplerIterator it{};
  it.sg = sg;
  SamplerIteratorInit(&it, site, n, kDirectionSeed, 2);
  const KtVector wo = -sg->ray_dir;
  KtRGB sum = kBlack;
  float uv[2];
  while (SamplerIteratorNext(&it, uv)) {
    const KtRGB spectral = disperse ? ChooseWavelength(site, hd) : kWhite;
    if (b->dispersion) b->wavelength = hd->wavelength;
    RayDifferential wi = {};
    KtRGB weight;
    if (!b->sample(sg, &wo, &wi, &weight, nullptr, uv[0], uv[1])) continue;
    KtTraceResult result = TraceSampledDirection(&ray, wi);
    if (dims && result.z > 0) result.color *= medium.over(float(result.z));
    sum += result.color * weight * spectral;
  }
  if (disperse) hd->wavelength = 0.0f;
  return it.count > 0 ? sum / float(it.count) : kBlack;
}

}  // namespace kivrel
