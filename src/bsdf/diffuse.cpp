// The diffuse lobes and their exported evaluators.
#include "bsdf/diffuse.h"

#include <cmath>

#include "ki/bsdf.h"
#include "math/fast_math.h"

namespace kivrel {

namespace {

// Implements two diffuse lobes, each as an object with eval and sample and as a scalar export
// built on the same helper formulas. Both samplers draw a cosine to the normal, place the
// direction with FrameDirection in the object's tangent frame, and derive weight and density from
// that cosine. The Oren-Nayar object builds its frame on the first sample, while eval needs none.
constexpr float kPi = 3.14159265f;

// A direction about the frame (u, v, n) with the given cosine to n and azimuth 2 pi t.
KtVector FrameDirection(const KtVector& u, const KtVector& v, const KtVector& n, float cos_theta,
                        float sin_theta, float t) {
  const float x = sin_theta * fast_sinpif(2.0f * t + 0.5f), y = sin_theta * fast_sinpif(2.0f * t);
  return x * u + y * v + cos_theta * n;
}

}  // namespace

OrenNayarTerms::OrenNayarTerms(float roughness) {
  const float sigma = kPi * roughness;
  const float s2 = sigma * sigma;
  // Roughness 0 gives a = 1 and b = 0, which is Lambert. Roughness 0.1 gives s2 of about 0.099, a
  // of about 0.885 and b of about 0.235.
  a = 1.0f - 0.5f * s2 / (s2 + 0.33f);
  b = 0.45f * s2 / (s2 + 0.09f);
}

float OrenNayarTerms::factor(float lv, float ci, float co) const {
  const float cross = lv - ci * co;
  // For light and view on opposite sides of the normal cross is negative and the term drops out.
  // Looking straight back along a light at 60 degrees, cross = 1 - 0.25 = 0.75 and s = 0.75 / 0.5
  // = 1.5.
  const float s = cross > 0.0f ? cross / std::fmax(ci, co) : 0.0f;
  return a + b * s;
}

float LommelSeeliger(float ci, float co) {
  const float sum = ci + std::fmax(0.0f, co);
  return sum > 0.0f ? kInv4Pi / sum : 0.0f;
}

float OrenNayarBsdf::factor(const KtVector& wo, const KtVector& wi, float ci) const {
  if (!(roughness > 0.0f)) return 1.0f;
  return OrenNayarTerms(roughness).factor(Dot(wi, wo), ci, std::fabs(Dot(normal, wo)));
}

KtRGB OrenNayarBsdf::eval(const KtVector* wo, const KtVector* wi, float* pdf) {
  const float ci = Dot(normal, *wi);
  if (!(ci > 0.0f)) {
    if (pdf) *pdf = 0.0f;
    return Gray(0);
  }
  if (pdf) *pdf = ci * kInvPi;
  return Gray(ci * factor(*wo, *wi, ci) * kInvPi);
}

uint16_t OrenNayarBsdf::sample(KtShaderGlobals*, const KtVector* wo, RayDifferential* wi, KtRGB* weight,
                               float* pdf, float u, float v) {
  // The frame is kept for later samples, so code that changes normal or frame_kind afterwards must
  // clear frame_ready.
  if (!frame_ready) {
    if (frame_kind == uint8_t(FrameKind::kShirley))
      ShirleyFrame(normal, &u_axis, &v_axis);
    else
      KiBuildLocalFramePolar(&u_axis, &v_axis, &normal);
    frame_ready = 1;
  }
  // Taking the root makes the density z / pi, so cosine and pi cancel and the weight is the bare
  // factor. u = 0.75 gives z = 0.5.
  const float z = std::sqrt(1.0f - u);
  wi->dir = FrameDirection(u_axis, v_axis, normal, z, std::sqrt(u), v);
  if (!(Dot(wi->dir, geo_normal) > 0.0f)) return 0;
  if (weight) *weight = Gray(factor(*wo, wi->dir, z));
  if (pdf) *pdf = z * kInvPi;
  return ray_type;
}

KtRGB LommelSeeligerBsdf::eval(const KtVector* wo, const KtVector* wi, float* pdf) {
  const float ci = Dot(normal, *wi);
  if (!(ci > 0.0f)) {
    if (pdf) *pdf = 0.0f;
    return Gray(0);
  }
  if (pdf) *pdf = 0.5f * kInvPi / ci;
  return Gray(LommelSeeliger(ci, Dot(normal, *wo)));
}

uint16_t LommelSeeligerBsdf::sample(KtShaderGlobals*, const KtVector* wo, RayDifferential* wi, KtRGB* weight,
                                    float* pdf, float u, float v) {
  // A cosine uniform in [0, 1] spreads directions evenly over the hemisphere, at 1 / (2 pi) per
  // solid angle; dividing that by ci gives the density reported below.
  wi->dir = FrameDirection(u_axis, v_axis, normal, u, std::sqrt(1.0f - u * u), v);
  const float ci = Dot(normal, wi->dir);
  // A direction in the tangent plane carries nothing: weight and density 0 rather than 0/0.
  const bool above = ci > 0.0f;
  if (weight) *weight = Gray(above ? LommelSeeliger(ci, Dot(normal, *wo)) * 2.0f * ci * kPi : 0.0f);
  if (pdf) *pdf = above ? 0.5f * kInvPi / ci : 0.0f;
  return ray_type;
}

}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE float KiOrenNayarBRDF(const KtVector* L, const KtVector* V, const KtVector* N, float roughness) {
  // This test comes first, so at roughness 0 the result is 1 / pi whatever the vectors are.
  if (!(roughness > 0.0f)) return kInvPi;
  if (!L || !V || !N) return 0.0f;
  const float ci = Dot(*N, *L);
  if (!(ci > 0.0f)) return 0.0f;
  return OrenNayarTerms(roughness).factor(Dot(*L, *V), ci, std::fabs(Dot(*N, *V))) * kInvPi;
}

KI_VISIBLE float KiLommelSeeligerBRDF(const KtVector* L, const KtVector* V, const KtVector* N) {
  if (!L || !V || !N) return 0.0f;
  return LommelSeeliger(Dot(*N, *L), Dot(*N, *V));
}
