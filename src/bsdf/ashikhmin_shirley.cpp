// Ashikhmin-Shirley: the reflectance, half-vector sampling and the scalar export.
#include "bsdf/ashikhmin_shirley.h"

#include <algorithm>
#include <cmath>

#include "ki/bsdf.h"
#include "math/fast_math.h"
#include "math/vector.h"

namespace kivrel {
namespace {

// Evaluates and samples an anisotropic glossy lobe from two shared factors, the half-vector power
// and its normalisation, so that reflectance and density cancel in the sample weight. The
// constructor settles the normal and tangent frame first; eval and sample then read them through
// lobe(). The export at the end fills the same record from its arguments and needs no Bsdf object.
constexpr float kInv2Pi = 0.15915494f;
constexpr float kHalfPi = 1.5707964f;

// The half-vector distribution without its normalisation: hn raised to the anisotropic
// exponent. At hn = 1 the exponent is 0/0 or infinite, and powf(1, anything) is 1.
float HalfVectorPower(const AshikhminShirleyLobe& lobe, const KtVector& h, float hn) {
  // With unit axes perpendicular to n, hu * hu + hv * hv equals 1 - hn * hn, so the exponent is an
  // average of nu and nv weighted by azimuth. For nu = 100, nv = 10 and hn = 0.9, an h leaning
  // along u gives 0.9^100, about 0.00003, and one leaning along v gives 0.9^10, about 0.35.
  const float hu = Dot(lobe.u, h), hv = Dot(lobe.v, h);
  return powf(hn, (lobe.nu * hu * hu + lobe.nv * hv * hv) / (1.0f - hn * hn));
}

float Normalisation(const AshikhminShirleyLobe& lobe) {
  return std::sqrt((lobe.nu + 1.0f) * (lobe.nv + 1.0f)) * kInv2Pi;
}

// Given axes are copied as they are, neither normalised nor made perpendicular to n; one axis
// without the other is ignored.
void FrameOrShirley(const KtVector& n, const KtVector* u, const KtVector* v, KtVector* fu, KtVector* fv) {
  if (u && v) {
    *fu = *u;
    *fv = *v;
  } else {
    ShirleyFrame(n, fu, fv);
  }
}

}  // namespace

float AshikhminShirleyReflectance(const AshikhminShirleyLobe& lobe, const KtVector& a, const KtVector& b) {
  const float ca = Dot(lobe.n, a), cb = Dot(lobe.n, b);
  if (!(ca > 0.0f) || !(cb > 0.0f)) return 0.0f;
  const KtVector h = Normalize(a + b);
  const float ha = Dot(a, h), hn = Dot(lobe.n, h);
  if (!(ha > 0.0f) || !(hn > 0.0f)) return 0.0f;
  return HalfVectorPower(lobe, h, hn) * Normalisation(lobe) / (std::max(ca, cb) * 4.0f * ha);
}

AshikhminShirleyBsdf::AshikhminShirleyBsdf(const KtShaderGlobals* sg, const KtVector* N, const KtVector* u,
                                           const KtVector* v, float nu_, float nv_)
    : Bsdf(sg->normal_facing, sg->geo_normal_facing, kBsdfGlossy), nu(nu_), nv(nv_) {
  if (N && Dot(Reflect(sg->ray_dir, *N), sg->geo_normal_facing) < 0.0f) {
    // The caller's frame belongs to its normal, not to the geometric fallback.
    normal = sg->geo_normal_facing;
    ShirleyFrame(normal, &u_axis, &v_axis);
    return;
  }
  if (N) normal = *N;
  FrameOrShirley(normal, u, v, &u_axis, &v_axis);
}

float AshikhminShirleyBsdf::density(const KtVector& wo, const KtVector& h) const {
  const float hn = Dot(normal, h), k = Dot(wo, h);
  if (!(hn > 0.0f) || !(k > 0.0f)) return 0.0f;
  return HalfVectorPower(lobe(), h, hn) * Normalisation(lobe()) / (4.0f * k);
}

KtRGB AshikhminShirleyBsdf::eval(const KtVector* wo, const KtVector* wi, float* pdf) {
  const float ci = Dot(normal, *wi);
  if (ci <= 0.0f) return Gray(0);
  const float value = AshikhminShirleyReflectance(lobe(), *wi, *wo) * ci;
  if (pdf) *pdf = density(*wo, Normalize(*wi + *wo));
  return Gray(value);
}

uint16_t AshikhminShirleyBsdf::sample(KtShaderGlobals*, const KtVector* wo, RayDifferential* wi,
                                      KtRGB* weight, float* pdf, float u, float v) {
  // The exponents stretch the azimuth: the larger nu is against nv, the more half vectors turn
  // toward the v axis, where the lobe is wider. Equal exponents leave the angle at 2 pi u.
  const float phi = fast_atan2f(std::sqrt(nu + 1.0f) * fast_sinpif(2.0f * u),
                                std::sqrt(nv + 1.0f) * fast_sinpif(2.0f * u + 0.5f));
  const float sin_phi = fast_sinpif(phi * kInvPi);
  const float cos_phi = fast_sinpif((phi + kHalfPi) * kInvPi);
  // Inverts the power in closed form: v = 0 gives h = normal, and with both exponents at 99, v =
  // 0.5 gives 0.5^(1/100), about 0.993.
  const float cos_t = powf(1.0f - v, 1.0f / (nv * sin_phi * sin_phi + nu * cos_phi * cos_phi + 1.0f));
  const float sin_t = std::sqrt(std::max(0.0f, 1.0f - cos_t * cos_t));
  const KtVector h = normal * cos_t + v_axis * (sin_t * sin_phi) + u_axis * (sin_t * cos_phi);
  const float k = Dot(*wo, h);
  if (k <= 0.0f) return 0;
  wi->dir = h * (2.0f * k) - *wo;
  const float ci = Dot(wi->dir, normal);
  if (!(Dot(wi->dir, geo_normal) > 0.0f) || !(ci > 0.0f) || !(Dot(normal, h) > 0.0f)) return 0;
  const float p = density(*wo, h);
  if (!(p > 0.0f)) return 0;
  // The power, the normalisation and 4k cancel, which leaves ci / max(ci, co): 0.5 for ci = 0.3
  // and co = 0.6, and 1 whenever ci is the larger.
  const float w = ci * AshikhminShirleyReflectance(lobe(), wi->dir, *wo) / p;
  if (!(w > 0.0f)) return 0;
  if (weight) *weight = Gray(w);
  if (pdf) *pdf = p;
  return ray_type;
}

}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE float KiAshikhminShirleyBRDF(const KtVector* a, const KtVector* b, const KtVector* N,
                                        const KtVector* u, const KtVector* v, float nu, float nv) {
  if (!a || !b || !N) return 0.0f;
  AshikhminShirleyLobe lobe{*N, {}, {}, nu, nv};
  FrameOrShirley(*N, u, v, &lobe.u, &lobe.v);
  return AshikhminShirleyReflectance(lobe, *a, *b);
}
