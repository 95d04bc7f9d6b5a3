// Ward and Ward-Duer: the reflectance, half-vector sampling and the scalar exports.
#include "bsdf/ward.h"

#include <algorithm>
#include <cmath>

#include "ki/bsdf.h"
#include "math/fast_math.h"
#include "math/vector.h"

namespace kivrel {
namespace {

constexpr float kPi = 3.14159265f;
constexpr float kFourPi = 12.566371f;
constexpr float kHalfPi = 1.5707964f;

// Clamps to [0.0001, 1]; a NaN becomes the lower bound.
float ClampRoughness(float r) { return r > 0.0001f ? std::min(r, 1.0f) : 0.0001f; }

// The Ward-Duer sample weight, which both variants also take to turn a value into a density.
float DuerWeight(float co, float ci) { return 2.0f / (co / ci + 1.0f); }

}  // namespace

// Evaluates exp(-tan² / alpha²) over the variant's normalisation. With a, b and the normal equal
// and both roughnesses 0.5, h is 2n: Ward-Duer gives 4 / (pi * 0.25 * 16) and plain Ward 1 / (4 pi
// * 0.25), both 0.318.
float WardReflectance(const WardLobe& lobe, const KtVector& a, const KtVector& b) {
  const float na = Dot(lobe.n, a), nb = Dot(lobe.n, b);
  // Written as negated comparisons so that a NaN roughness is rejected together with zero and
  // negative ones.
  if (!(lobe.alpha_u > 0.0f) || !(lobe.alpha_v > 0.0f) || nb <= 0.0f || na <= 0.0f) return 0.0f;
  const KtVector h = a + b;  // not normalised: the Ward-Duer form is written with it
  const float hn = Dot(lobe.n, h);
  const float hn2 = hn * hn;
  if (hn2 <= 0.0f) return 0.0f;
  const float denominator = lobe.duer ? kPi * lobe.alpha_u * lobe.alpha_v * (hn2 * hn2)
                                      : kFourPi * lobe.alpha_u * lobe.alpha_v * std::sqrt(na * nb);
  if (!(denominator > 0.0f)) return 0.0f;
  const float x = Dot(lobe.u, h) / lobe.alpha_u;
  const float y = Dot(lobe.v, h) / lobe.alpha_v;
  // Dividing by hn2 cancels the length of h here, but the Ward-Duer factor h.h / hn^4 below does
  // depend on it, so normalising h would change that variant's result.
  const float g = fast_expf(-(x * x + y * y) / hn2);
  return lobe.duer ? g * Dot(h, h) / denominator : g / denominator;
}

WardBsdf::WardBsdf(const KtShaderGlobals* sg, uint32_t duer_flag, const KtVector* N, const KtVector* u,
                   const KtVector* v, float rx, float ry)
    : Bsdf(N ? *N : AutomaticNormal(sg), sg->geo_normal_facing, kBsdfGlossy),
      duer(duer_flag),
      alpha_u(N ? ClampRoughness(rx) : std::max(rx, 1e-7f)),
      alpha_v(N ? ClampRoughness(ry) : std::max(ry, 1e-7f)) {
  if (duer != 0) {
    OrthonormalFrame(normal, u, v, &u_axis, &v_axis);
  } else if (u && v) {
    u_axis = *u;
    v_axis = *v;
  } else {
    ShirleyFrame(normal, &u_axis, &v_axis);
  }
}

// Below the horizon this returns before writing pdf, so a caller that reads the density must set
// it beforehand, as BrdfMisData::lookup does. Above it, cosines co = 0.8 and ci = 0.4 give a
// DuerWeight of 0.667 and a density of 1.5 times the value.
KtRGB WardBsdf::eval(const KtVector* wo, const KtVector* wi, float* pdf) {
  const float co = Dot(normal, *wo), ci = Dot(normal, *wi);
  if (co <= 0.0f || ci <= 0.0f) return Gray(0);
  const float value = WardReflectance(lobe(), *wi, *wo) * ci;
  if (pdf) *pdf = value / DuerWeight(co, ci);
  return Gray(value);
}

// Picks the azimuth on the roughness ellipse, then the tilt by inverting the Gaussian along it.
// The azimuth leans towards the rougher axis: v = 0.125 with alpha_u 0.1 and alpha_v 0.2 turns 45
// degrees into about 63.
KtVector WardBsdf::sampleHalfVector(float u, float v) const {
  const float phi = fast_atan2f(fast_sinpif(2.0f * v) * alpha_v, fast_sinpif(2.0f * v + 0.5f) * alpha_u);
  const float sin_phi = fast_sinpif(phi * kInvPi);
  const float cos_phi = fast_sinpif((phi + kHalfPi) * kInvPi);
  const float au2 = alpha_u * alpha_u, av2 = alpha_v * alpha_v;
  const float d = sin_phi * sin_phi * au2 + cos_phi * cos_phi * av2;
  // These defaults leave the half vector on the normal when d is not positive.
  float cos_t = 1.0f, sin_t = 0.0f;
  if (d > 0.0f) {
    // For equal roughness a this reduces to tan² = -a² log(1 - u): u = 0.632 and a = 0.5 give a
    // tangent of about 0.5. u has to stay below 1 for the logarithm to be finite.
    const float tan_t = std::sqrt(-av2 * au2 * std::log(1.0f - u) / d);
    cos_t = 1.0f / std::sqrt(tan_t * tan_t + 1.0f);
    sin_t = tan_t * cos_t;
  }
  return normal * cos_t + v_axis * (sin_t * sin_phi) + u_axis * (sin_t * cos_phi);
}

uint16_t WardBsdf::sample(KtShaderGlobals*, const KtVector* wo, RayDifferential* wi, KtRGB* weight,
                          float* pdf, float u, float v) {
  const float co = Dot(normal, *wo);
  if (co <= 0.0f) return 0;
  const KtVector h = sampleHalfVector(u, v);
  const KtVector r = h * (2.0f * Dot(*wo, h)) - *wo;
  // The geometric and the shading normal can disagree, so the direction is tested against both.
  // The second test also keeps ci positive for the division in DuerWeight. A rejection there has
  // already written wi->dir, so only the return value tells whether the sample counts.
  if (Dot(r, geo_normal) <= 0.0f) return 0;
  wi->dir = r;
  const float ci = Dot(r, normal);
  if (ci <= 0.0f) return 0;
  const float duer_weight = DuerWeight(co, ci);
  if (weight) {
    const float hn = Dot(normal, h);
    const float w = duer == 1 ? duer_weight : std::sqrt(ci / co) * (hn * hn * hn) * Dot(h, *wo);
    *weight = Gray(w);
  }
  // This is the density formula of eval, so a direction both accept has the same density whether
  // it was drawn or looked up.
  if (pdf) *pdf = WardReflectance(lobe(), r, *wo) * ci / duer_weight;
  return ray_type;
}

}  // namespace kivrel

using namespace kivrel;

namespace {

// The exports take the frame only when both vectors are given.
float WardExport(bool duer, const KtVector* a, const KtVector* b, const KtVector* N, const KtVector* u,
                 const KtVector* v, float rx, float ry) {
  if (!a || !b || !N) return 0.0f;
  // The roughness the BSDF takes for a given normal; none is still no lobe at all.
  auto roughness = [](float r) { return r > 0.0f ? ClampRoughness(r) : r; };
  // A roughness of 0 passes through unchanged and WardReflectance then returns 0, while 0.00005 is
  // raised to 0.0001 and 3 is lowered to 1.
  WardLobe lobe{*N, {}, {}, roughness(rx), roughness(ry), duer};
  if (u && v) {
    lobe.u = *u;
    lobe.v = *v;
  } else {
    ShirleyFrame(*N, &lobe.u, &lobe.v);
  }
  return WardReflectance(lobe, *a, *b);
}

}  // namespace

KI_VISIBLE float KiWardBRDF(const KtVector* a, const KtVector* b, const KtVector* N, const KtVector* u,
                            const KtVector* v, float rx, float ry) {
  return WardExport(false, a, b, N, u, v, rx, ry);
}

KI_VISIBLE float KiWardDuerBRDF(const KtVector* a, const KtVector* b, const KtVector* N, const KtVector* u,
                                const KtVector* v, float rx, float ry) {
  return WardExport(true, a, b, N, u, v, rx, ry);
}
