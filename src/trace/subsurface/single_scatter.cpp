// Light scattered exactly once inside a homogeneous, optically thick object. The viewing ray
// is refracted into the object and points along it are drawn by distance; from each, a probe
// toward each light finds where that light enters, and the light is attenuated by the surface
// transmission at both boundaries, by absorption along both paths inside and by the phase
// function. The medium comes from a diffuse reflectance and a mean free path, the albedo from
// inverting the diffuse reflectance of the dipole.
#include <algorithm>
#include <cmath>
#include <optional>

#include "accel/hit_list.h"
#include "bsdf/phase.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/bsdf.h"
#include "ki/light.h"
#include "ki/ray.h"
#include "math/fast_math.h"
#include "math/simd.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/options.h"
#include "trace/sample_site.h"
#include "trace/shading_point.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr uint32_t kDistanceSeed = 47;
constexpr double kProbeLength = 1e12;
constexpr float kNegligible = 1e-4f;
constexpr float kSqrt3 = 1.7320508f;

bool Negligible(const KtRGB& c) {
  return std::fabs(c.r) < kNegligible && std::fabs(c.g) < kNegligible && std::fabs(c.b) < kNegligible;
}

float Channel(const KtRGB& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }

// Unpolarised reflectance of a dielectric boundary for the cosine c and relative index n.
float DielectricFresnel(float c, float n) {
  const float q = c * c + n * n - 1;
  if (q <= 0) return 1;
  const float h = std::sqrt(q);
  const float a = (h - c) / (h + c);
  const float b = (c * (h + c) - 1) / (c * (h - c) + 1);
  return 0.5f * a * a * (1 + b * b);
}

// D refracted through the unit normal N with index ratio e; false under total reflection.
bool Refract(const KtVector& D, const KtVector& N, float e, KtVector* T) {
  const float c = Dot(D, N);
  const float k = 1 - (1 - c * c) * e * e;
  if (k < 0) return false;
  *T = Normalize(e * (D - c * N) - std::sqrt(k) * N);
  return true;
}

// The reduced albedo whose dipole diffuse reflectance is Rd, by bisection.
float ReducedAlbedo(float Rd, float A) {
  if (Rd <= 0) return 0;
  float lo = 0, hi = 1, x = 0.5f;
  for (int i = 0; i < 20; ++i) {
    const float s = std::sqrt(3 * (1 - x));
    const float f = (fast_expf(-(4.0f / 3.0f) * A * s) + 1) * (x / 2) * fast_expf(-s) - Rd;
    if (std::fabs(f) < 1e-6f) return x;
    (f > 0 ? hi : lo) = x;
    x = (lo + hi) / 2;
  }
  return x;
}

// The medium's coefficients per channel (the fourth lane unused), and the smallest extinction,
// with which distances are drawn.
struct Medium {
  float sigma_t[4] = {1, 1, 1, 1};
  float sigma_s[3] = {0, 0, 0};
  float sigma_min = 1;

  Medium(const KtRGB& Rd, const KtRGB& mfp, float g, float eta) {
    const float Fdr = -1.44f / (eta * eta) + 0.71f / eta + 0.668f + 0.0636f * eta;
    const float A = (1 + Fdr) / (1 - Fdr);
    for (int c = 0; c < 3; ++c) {
      const float rd = Channel(Rd, c), l = std::max(Channel(mfp, c), 1e-4f);
      const float alpha = ReducedAlbedo(rd, A);
      const float rho = std::min(rd, 0.999f);
      sigma_t[c] = 1 / (l * kSqrt3 * std::sqrt((1 - rho * g) * (1 - rho)));
      sigma_s[c] = alpha / ((1 - g) * l * std::sqrt(3 * (1 - alpha)));
    }
    sigma_min = std::min({sigma_t[0], sigma_t[1], sigma_t[2]});
  }
};

// The state of one call: the refracted view, the medium and the light sample's accumulation.
struct ScatterWalk {
  KtShaderGlobals* sg;
  ThreadShadingRecord* record;
  SampleSite site;
  KtVector T;
  float eta;
  int n;
  HenyeyGreenstein phase;
  const Medium* medium = nullptr;
};

// The nearest hit of a probe; false for none.
bool NearestHit(const ScatterWalk& w, const KtRay& ray, HitEntry* hit) {
  HitList* list = HitListCreate(w.record->sample_pool, 1, float(ray.maxdist), true);
  if (!list || TraceHitList(&ray, list) == 0) return false;
  *hit = list->entries()[0];
  return true;
}

// The nearest hit of a probe on the shading point's own object alone; false for none.
bool OwnHit(const ScatterWalk& w, const KtRay& ray, HitEntry* hit) {
  const KtShaderGlobals* sg = w.sg;
  if (!sg->hit_data) return false;
  HitList* list = HitListCreate(w.record->sample_pool, 1, float(ray.maxdist), true);
  if (!list) return false;
  ObjectRef own = sg->hit_data->hit_ref;
  if (IntersectObject(&own, &sg->world_to_object, &ray, list) == 0) return false;
  *hit = list->entries()[0];
  return true;
}

// Where the light that scatters at the probe's origin enters the object: the probe's first
// hit, when it is on the object. Analytic shapes take no subsurface rays through the scene
// (they have no subsurface lookups), so when the scene gives no hit on the object, the object
// is met on its own, and its hit counts unless another object's lies nearer.
bool ExitHit(const ScatterWalk& w, const KtRay& probe, HitEntry* hit) {
  const bool scene = NearestHit(w, probe, hit);
  if (scene && hit->robj.node == w.sg->object) return true;
  HitEntry own;
  if (!OwnHit(w, probe, &own) || (scene && !(own.t < hit->t))) return false;
  *hit = own;
  return true;
}

// How far the refracted view runs inside the object.
float Thickness(const ScatterWalk& w) {
  MemPoolScope scope(w.record->sample_pool);
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_SUBSURFACE, &w.sg->point, &w.T, kProbeLength, w.sg);
  HitEntry hit;
  return NearestHit(w, ray, &hit) ? hit.t : float(kProbeLength);
}

// The light of the current sample that scatters once at X and leaves toward the viewer, per
// channel, before the sample's weight and the entry transmission.
KtRGB ScatterAt(const ScatterWalk& w, const KtPoint& X, const KtPoint& Lpos, float C) {
  KtShaderGlobals* sg = w.sg;
  const KtVector L = Normalize(Lpos - X);
  MemPoolScope scope(w.record->sample_pool);
  KtRay probe;
  KiMakeRay(&probe, KI_RAY_SUBSURFACE, &X, &L, kProbeLength, sg);
  // The probe starts inside the object, not on its surface: it carries no shading point, whose
  // object and primitive a ray would step off, since any part of the surface, the shading
  // point's own included, may be where the light enters.
  probe.psg = nullptr;
  HitEntry hit;
  if (!ExitHit(w, probe, &hit)) return kBlack;
  KtShaderGlobals exit;
  HitBuildShadingPoint(&exit, &probe, &hit, false, w.record->sample_pool);
  KtRay shadow;
  MakeShadowRay(&shadow, &L, sg->light, &exit, double(sg->light_distance));
  const KtRGB open = KtRGB{1, 1, 1} - TraceShadowRay(&shadow, false);
  if (Negligible(open)) return kBlack;
  const KtVector& Ne = exit.normal;
  const float ce = Dot(L, Ne);
  if (ce < 0) return kBlack;
  const float Te = 1 - DielectricFresnel(std::fabs(ce), w.eta);
  if (Te <= 0) return kBlack;
  KtVector rL = -L;
  if (w.eta != 1 && !Refract(-L, Ne, 1 / w.eta, &rL)) return kBlack;
  const float si = Length(X - exit.point) * ce / std::sqrt(1 - (1 - ce * ce) / (w.eta * w.eta));
  // The cosine between the light's travel inside and the view's way back out.
  const float p = w.phase(-Dot(rL, w.T));
  const float G = std::fabs(Dot(w.T, Ne)) / std::fabs(Dot(Ne, rL));
  const FloatSIMD sigma = FloatSIMD::load(w.medium->sigma_t);
  const FloatSIMD atten = fast_expf(sigma * FloatSIMD(-si)) / (sigma * FloatSIMD(1 + G));
  float a[4];
  atten.store(a);
  const float k = Te * p * C;
  return {open.r * a[0] * k, open.g * a[1] * k, open.b * a[2] * k};
}

// One light sample's light, scattered inside along the refracted view.
KtRGB LightSample(const ScatterWalk& w, float C) {
  KtShaderGlobals* sg = w.sg;
  const KtPoint Lpos = sg->point + sg->light_dir * sg->light_distance;
  KtRGB acc = kBlack;
  for (int i = 0; i < w.n; ++i) {
    const float u = StratifiedSample1D(w.site, i, w.n, kDistanceSeed, true);
    const float x = 1 - u * C;
    const float s = x > 0 ? -std::log(x) / w.medium->sigma_min : 1000 / w.medium->sigma_min;
    acc += ScatterAt(w, sg->point + s * w.T, Lpos, C);
  }
  const Medium& m = *w.medium;
  return KtRGB{acc.r * m.sigma_s[0], acc.g * m.sigma_s[1], acc.b * m.sigma_s[2]} * (1.0f / float(w.n));
}

// The light loop over the refracted view, with the context's own shadow rays and its culling
// of lights behind the surface off: light may enter the object anywhere.
KtRGB Scatter(ScatterWalk& w, float F_in, const KtRGB& Rd, const KtRGB& mfp, float g) {
  KtShaderGlobals* sg = w.sg;
  const uint8_t unshadowed = sg->unshadowed_lighting, hemisphere = sg->hemisphere_lighting;
  sg->unshadowed_lighting = 1;
  sg->hemisphere_lighting = 0;
  KiLightsPrepare(sg);
  KtRGB result = kBlack;
  float C = 0;
  std::optional<Medium> medium;
  while (KiLightsGetSample(sg)) {
    const float sss = KiLightGetSSS(sg->light);
    if (sss <= 0 || Negligible(sg->light_radiance)) continue;
    if (!w.medium) {
      w.medium = &medium.emplace(Rd, mfp, g, w.eta);
      C = 1 - fast_expf(-Thickness(w) * w.medium->sigma_min);
    }
    result += LightSample(w, C) * (sg->light_sample_weight * (1 - F_in) * sss) * sg->light_radiance;
  }
  sg->unshadowed_lighting = unshadowed;
  sg->hemisphere_lighting = hemisphere;
  return result;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtRGB KiSSSTraceSingleScatter(KtShaderGlobals* sg, KtRGB Rd, KtRGB mfp, float g, float eta) {
  if (!sg || !g_options || g_options->ignore_sss || eta == 0) return kBlack;
  int n = g_options->GI_single_scatter_samples;
  if (n <= 0) return kBlack;
  if (sg->depth > 0) n = 1;
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->sample_pool || !record->shading_pool) return kBlack;
  g = std::clamp(g, -0.99f, 0.99f);
  const KtVector D = sg->ray_dir, Nn = sg->normal;
  KtVector T = Normalize(D);
  if (eta != 1 && !Refract(D, Nn, 1 / eta, &T)) return kBlack;
  const float c0 = -Dot(D, Nn);
  const float F_in = DielectricFresnel(std::fabs(c0), c0 < 0 ? 1 / eta : eta);
  ScatterWalk w{sg, record, {}, T, eta, n, HenyeyGreenstein(g)};
  if (!SampleSiteOf(sg, &w.site)) return kBlack;
  return Scatter(w, F_in, Rd, mfp, g);
}

KI_END_DECLS
