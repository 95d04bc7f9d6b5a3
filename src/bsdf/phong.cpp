// Stretched Phong: evaluation, lobe sampling and the scalar export.
#include "bsdf/phong.h"

#include <algorithm>
#include <cmath>

#include "ki/bsdf.h"
#include "math/fast_math.h"
#include "math/vector.h"

namespace kivrel {
namespace {

constexpr float kInv2Pi = 0.15915494f;

// The normalised lobe value p(n + 2) / (2 pi) over the larger cosine; 0 when there is no
// positive cosine to divide by, where the ratio would be negative or infinite: no light
// arrives from, or leaves to, below the surface.
float StretchedLobe(float p, float n, float cos_a, float cos_b) {
  const float m = std::max(cos_a, cos_b);
  if (!(p > 0.0f) || !(m > 0.0f)) return 0.0f;
  return (n + 2.0f) * 0.5f * p / m * kInvPi;
}

// A negative exponent would turn the lobe's normalisation and its density negative: it is
// taken as 0, the widest lobe.
float LobeExponent(float n) { return std::clamp(n, 0.0f, PhongBsdf::kMaxExponent); }

}  // namespace

PhongBsdf::PhongBsdf(const KtShaderGlobals* sg, float n)
    : PhongBsdf(sg, n, Reflect(sg->ray_dir, AutomaticNormal(sg))) {}

PhongBsdf::PhongBsdf(const KtShaderGlobals* sg, float n, const KtVector& lobe)
    : Bsdf(AutomaticNormal(sg), sg->geo_normal_facing, kBsdfGlossy),
      lobe_axis(lobe),
      exponent(LobeExponent(n)) {
  ShirleyFrame(lobe_axis, &u_axis, &v_axis);
}

float PhongBsdf::lobeDensity(const KtVector& wi) const {
  return (exponent + 1.0f) * kInv2Pi * powf(std::max(0.0f, Dot(lobe_axis, wi)), exponent);
}

KtRGB PhongBsdf::eval(const KtVector* wo, const KtVector* wi, float* pdf) {
  const float ci = Dot(normal, *wi);
  if (ci <= 0.0f) return Gray(0);
  // r is minus the cosine between wo and the mirror image of wi.
  const float r = Dot(*wo, Reflect(*wi, normal));
  const float f = r < 0.0f ? StretchedLobe(powf(-r, exponent), exponent, ci, Dot(*wo, normal)) : 0.0f;
  if (pdf) *pdf = lobeDensity(*wi);
  const float value = ci * f;
  return Gray(value);
}

uint16_t PhongBsdf::sample(KtShaderGlobals*, const KtVector* wo, RayDifferential* wi, KtRGB* weight,
                           float* pdf, float u, float v) {
  const float cos_a = powf(u, 1.0f / (exponent + 1.0f));
  const float sin_a = std::sqrt(std::max(0.0f, 1.0f - cos_a * cos_a));
  const KtVector dir = u_axis * (sin_a * fast_sinpif(2.0f * v + 0.5f)) +
                       v_axis * (sin_a * fast_sinpif(2.0f * v)) + lobe_axis * cos_a;
  wi->dir = dir;
  if (Dot(dir, geo_normal) <= 0.0f) return 0;
  // The lobe and its density cancel but for the normalisation and the stretch.
  const float c = std::max(0.0f, Dot(dir, normal));
  const float d = Dot(*wo, normal);
  float w = 1.0f / (exponent + 1.0f) + 1.0f;
  if (d > c) w *= c / d;
  if (weight) *weight = Gray(w);
  if (pdf) *pdf = lobeDensity(dir);
  return w > 0.0f ? ray_type : 0;
}

float StretchedPhong(const KtVector& L, const KtVector& V, const KtVector& N, bool l_is_mirrored, float n) {
  const float c = l_is_mirrored ? Dot(L, V) : Dot(V, N * (2.0f * Dot(L, N)) - L);
  if (!(c > 0.0f)) return 0.0f;
  return StretchedLobe(powf(c, n), n, Dot(L, N), Dot(V, N));
}

}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE float KiStretchedPhongBRDF(const KtVector* L, const KtVector* V, const KtVector* N,
                                      bool l_is_mirrored, float exponent) {
  if (!L || !V || !N) return 0.0f;
  // An exponent below 0 is taken as 0, as the lobe of the BSDF takes it.
  return StretchedPhong(*L, *V, *N, l_is_mirrored, std::max(exponent, 0.0f));
}
