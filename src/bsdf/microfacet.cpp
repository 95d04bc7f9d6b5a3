// The microfacet lobe and the exported Beckmann evaluator.
#include "bsdf/microfacet.h"

#include <cmath>

#include "ki/bsdf.h"
#include "math/fast_math.h"

namespace kivrel {

namespace {

// Models a rough surface as tiny facets with a Beckmann or GGX distribution and samples the facets
// visible to the viewer. Both eval and sample call prepareView before they use the cached view
// angles and the masking term view_g1, which the slope samplers, densities and weights read. A
// sample turns two slopes into a micro normal, then goes on to reflection or, when refract is set,
// to transmission. The exported evaluator works without the object or its cache.
constexpr float kPi = 3.14159265f;
constexpr float kInvSqrtPi = 0.56418955f;
constexpr float kTwoOverSqrtPi = 1.1283791f;

// Iterations of the Newton solve for the visible Beckmann slope, by tenths of u: its CDF is
// steep in the middle and flat at both ends, where the start at -0.5 is far from the root.
constexpr uint8_t kNewtonSteps[21] = {6, 4, 3, 3, 3, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 5, 0};

// The slope x of the visible Beckmann distribution for the view tangent t, where the
// fraction u of visible normals have smaller slopes.
float BeckmannVisibleSlope(float u, float t, float g1) {
  // A masking term of 0, as for a view on the horizon, makes the CDF flat, with no root to find.
  if (g1 == 0.0f) return 0.0f;
  // Callers outside the library pass their own samples: keep the table index in range.
  const int steps = kNewtonSteps[u > 0.0f ? int(std::fmin(20.0f * u, 20.0f)) : 0];
  float x = -0.5f;
  for (int i = 0; i < steps; ++i) {
    const float e = fast_expf(-(x * x));
    // f is the CDF at x minus u. With g1 = 1 / (1 + lambda) of the same view, the CDF reaches 1 at
    // x = 1 / t, the steepest slope still visible.
    const float f = 0.5f * g1 * (1.0f + fast_erff(x) + t * kInvSqrtPi * e) - u;
    if (std::fabs(f) < 0.001f) break;
    const float df = 0.5f * g1 * e * (kTwoOverSqrtPi - 2.0f * t * kInvSqrtPi * x);
    // A nearly flat CDF would throw the next Newton step far away, so the solve gives up with
    // slope 0.
    if (std::fabs(df) < 1e-6f) return 0.0f;
    x -= f / df;
  }
  return x;
}

// The visible GGX slopes for the stretched view cosine c.
KtVector GgxVisibleSlopes(float u, float v, float c) {
  constexpr float kTiny = 2.3283064e-10f;  // 2^-32
  const float t = (c + 1.0f) * u - c;
  // d vanishes where t is c or -c, the latter at u = 0. Replacing it by a tiny value of the same
  // sign avoids a division by zero and keeps the slope on its side.
  float d = (t + c) * (t - c);
  if (std::fabs(d) < kTiny) d = std::copysign(kTiny, d);
  const float x = (std::sqrt(1.0f - c * c) * c - std::sqrt(1.0f - t * t) * t) / d;
  // One fit serves both halves of v: 0.25 and 0.75 both give w = 0.5, and s sets opposite signs. v
  // = 0.5 gives slope 0.
  const float w = std::fabs(1.0f - 2.0f * v);
  const float z = w * (0.46341f + w * (-0.73369f + w * 0.27385f)) /
                  (0.597999f + w * (-1.0f + w * (0.30942f + w * 0.093073f)));
  const float s = v <= 0.5f ? 1.0f : -1.0f;
  return {x, s * z * std::sqrt(1.0f + x * x), 0.0f};
}

float GgxD(float cm, float x, float y, float au, float av) {
  const float k = 1.0f + x * x + y * y;
  const float c2 = cm * cm;
  const float den = kPi * au * av * (c2 * c2) * (k * k);
  return den > 0.0f ? 1.0f / den : 0.0f;
}

float GgxLambda(float ci, float p, float q) {
  // The quotient is the squared tangent scaled by the roughness. With roughness 0.5 at 45 degrees
  // it is 0.25, and the result is about 0.059.
  return (std::sqrt((p * p + q * q) / (ci * ci) + 1.0f) - 1.0f) * 0.5f;
}

}  // namespace

float BeckmannD(float cm, float x, float y, float au, float av) {
  const float c2 = cm * cm;
  return fast_expf(-(x * x + y * y)) / (kPi * au * av * (c2 * c2));
}

float BeckmannLambda(float ci, float p, float q) {
  const float a = ci * (1.0f / std::sqrt(p * p + q * q));
  // The rational fit has fallen to about 0 at a = 1.6, so the cut leaves no visible step. The
  // negated test also catches the infinite a of a direction along the normal, where p and q are 0.
  if (!(a < 1.6f)) return 0.0f;
  return (1.0f + 2.276f * a + 2.577f * a * a) / (3.535f * a + 2.181f * a * a) - 1.0f;
}

float BeckmannViewLambda(float t) {
  const float a = t < 1.1754944e-38f ? 3.4028235e38f : 1.0f / t;
  return 0.5f * (fast_erff(a) - 1.0f + t * kInvSqrtPi * fast_expf(-(a * a)));
}

// mirror is decided from the roughness as passed, before the floor of 0.001 that keeps later
// divisions by alpha finite.
MicrofacetBsdf::MicrofacetBsdf(KtShaderGlobals* sg, uint32_t distribution_kind, const KtVector* N,
                               const KtVector* u, const KtVector* v, float rx, float ry)
    : Bsdf(ChooseNormal(sg, N ? *N : sg->normal_unbumped, N ? *N : sg->normal_facing), sg->geo_normal_facing,
           kBsdfGlossy),
      mirror(rx == 0.0f && ry == 0.0f),
      alpha_u(std::fmax(rx, 0.001f)),
      alpha_v(std::fmax(ry, 0.001f)),
      distribution(distribution_kind),
      refract(0),
      invert_eta(0),
      eta(1.0f),
      dispersion_b(0.0f),
      wavelength(0.0f),
      dn_ready(0),
      dndx{0, 0, 0},
      dndy{0, 0, 0},
      // The cache holds the zero view until the first operation: the values of that
      // degenerate direction, which sampling refuses.
      view{0, 0, 0},
      view_cos(1e-6f),
      view_tan(0.0f),
      view_cos_phi(1.0f),
      view_sin_phi(0.0f),
      view_g1(0.0f) {
  OrthonormalFrame(normal, u, v, &u_axis, &v_axis);
}

void MicrofacetBsdf::prepareView(const KtVector& wo) {
  // The cache is keyed by the direction alone. Changing the roughness, frame, normal or
  // distribution after a first call with the same wo would leave stale values in use.
  if (wo == view) return;
  view = wo;
  KtVector s = Normalize(KtVector{alpha_u * Dot(u_axis, wo), alpha_v * Dot(v_axis, wo), Dot(normal, wo)});
  const float c = std::fmax(0.0f, s.z);
  view_cos = std::fmax(1e-6f, c);
  const float r2 = s.x * s.x + s.y * s.y;
  if (c < 0.99999f && r2 > 0.0f) {
    const float inv = 1.0f / std::sqrt(r2);
    view_cos_phi = s.x * inv;
    view_sin_phi = s.y * inv;
  } else {
    view_cos_phi = 1.0f;
    view_sin_phi = 0.0f;
  }
  // Close to the pole the tangent is set to exactly 0, which sampleSlopes takes as its signal to
  // use the closed form for Beckmann.
  if (c >= 0.9999f) {
    view_tan = 0.0f;
    view_g1 = 1.0f;
    return;
  }
  const float t = std::sqrt(std::fmax(0.0f, 1.0f - c * c)) / c;
  view_tan = t;
  // Both branches are 1 / (1 + lambda) for the stretched view; for GGX, t = 0.75 gives 2 / 2.25,
  // about 0.89.
  view_g1 = isBeckmann() ? 1.0f / (1.0f + BeckmannViewLambda(t)) : 2.0f / (std::sqrt(t * t + 1.0f) + 1.0f);
}

float MicrofacetBsdf::lambda(const KtVector& w, float ci) const {
  const float p = alpha_u * Dot(u_axis, w), q = alpha_v * Dot(v_axis, w);
  return isBeckmann() ? BeckmannLambda(ci, p, q) : GgxLambda(ci, p, q);
}

float MicrofacetBsdf::distributionOf(const KtVector& m) const {
  const float cm = Dot(normal, m);
  const float x = Dot(u_axis, m) / (cm * alpha_u), y = Dot(v_axis, m) / (cm * alpha_v);
  return isBeckmann() ? BeckmannD(cm, x, y, alpha_u, alpha_v) : GgxD(cm, x, y, alpha_u, alpha_v);
}

KtRGB MicrofacetBsdf::eval(const KtVector* wo, const KtVector* wi, float* pdf) {
  const float co = Dot(normal, *wo), ci = Dot(normal, *wi);
  if (alpha_u * alpha_u == 0.0f || alpha_v * alpha_v == 0.0f || !(ci > 0.0f) || !(co > 0.0f)) return Gray(0);
  const KtVector m = Normalize(*wo + *wi);
  if (!(Dot(m, *wi) > 0.0f) || !(Dot(m, *wo) > 0.0f) || !(Dot(normal, m) > 0.0f)) return Gray(0);
  const float d = distributionOf(m);
  if (!(d > 0.0f)) return Gray(0);
  // The microfacet formula divides by 4 ci co, but eval includes the cosine of wi, so ci has
  // cancelled.
  const float t = d / (4.0f * co);
  prepareView(*wo);
  if (pdf) *pdf = view_g1 * t;
  // Since view_g1 is 1 / (1 + view lambda), this equals t / (1 + view lambda + light lambda). With
  // lambdas 0.25 and 0.5, view_g1 is 0.8 and 0.8 / 1.4 is the same as 1 / 1.75.
  return Gray(t * view_g1 / (lambda(*wi, ci) * view_g1 + 1.0f));
}

KtVector MicrofacetBsdf::sampleSlopes(float u, float v) const {
  if (!isBeckmann()) return GgxVisibleSlopes(u, v, view_cos);
  if (view_tan == 0.0f) {
    // Inverts the distribution seen head on: u = 0.5 gives r of about 0.83. u must stay below 1,
    // where the logarithm is infinite.
    const float r = std::sqrt(-std::log(1.0f - u));
    return {r * fast_sinpif(2.0f * v + 0.5f), r * fast_sinpif(2.0f * v), 0.0f};
  }
  return {BeckmannVisibleSlope(u, view_tan, view_g1), fast_ierff(2.0f * v - 1.0f), 0.0f};
}

KtVector MicrofacetBsdf::microNormal(const KtVector& s) const {
  // The slopes were drawn with the view turned onto the x axis and stretched to unit roughness;
  // this turns them back and then applies the roughness, in that order.
  const float x = (view_cos_phi * s.x - view_sin_phi * s.y) * alpha_u;
  const float y = (view_sin_phi * s.x + view_cos_phi * s.y) * alpha_v;
  const float len = std::sqrt(x * x + y * y + 1.0f);
  const float mu = std::fabs(x) >= len ? 1.0f : -x / len;
  const float mv = std::fabs(y) >= len ? 1.0f : -y / len;
  return mu * u_axis + mv * v_axis + (1.0f / len) * normal;
}

uint16_t MicrofacetBsdf::sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight,
                                float* pdf, float u, float v) {
  prepareView(*wo);
  const KtVector m = microNormal(sampleSlopes(u, v));
  if (Dot(normal, m) < 0.0f) return 0;
  if (refract) return sampleTransmission(sg, m, wi, weight, pdf);
  return sampleReflection(sg, *wo, m, wi, weight, pdf);
}

uint16_t MicrofacetBsdf::sampleTransmission(KtShaderGlobals* sg, const KtVector& m, RayDifferential* wi,
                                            KtRGB* weight, float* pdf) {
  if (!sg) return 0;
  float e = eta;
  if (dispersion) {
    // A wavelength of 500 gives um = 0.5 and adds four times dispersion_b. The addition comes
    // before the inversion below, so it applies to the index as stored.
    const float um = wavelength * 0.001f;
    e += dispersion_b / (um * um);
  }
  if (invert_eta) e = e > 0.0f ? 1.0f / e : 1.0f;
  const RayDifferential in = {sg->ray_dir, sg->ddir_dx, sg->ddir_dy};
  // On total internal reflection the mirror direction serves as the sample.
  RefractRayDifferentials(wi, m, in, sg->dn_dx, sg->dn_dy, e);
  const float ci = Dot(normal, wi->dir);
  if (ci == 0.0f) return 0;
  // The transmitted direction may lie below the normal, so the masking takes the size of its
  // cosine.
  if (weight) *weight = Gray(1.0f / (lambda(wi->dir, std::fabs(ci)) * view_g1 + 1.0f));
  if (pdf) *pdf = 1.0f;
  return ray_type;
}

void MicrofacetBsdf::widenNormalDerivatives(const KtShaderGlobals* sg) {
  // A rough lobe spreads the reflected rays: the normal is taken to vary with the surface by
  // an amount that grows with the roughness.
  const float k = 0.0025f * alpha_u * alpha_v;
  // With both roughnesses at 1, k is 0.0025 and s about 0.05; for small ones s shrinks roughly
  // with their geometric mean.
  const float s = std::sqrt(k / (k + 1.0f));
  dndx = sg->dn_dx + s * Normalize(sg->dp_dx);
  dndy = sg->dn_dy + s * Normalize(sg->dp_dy);
  dn_ready = 1;
}

uint16_t MicrofacetBsdf::sampleReflection(KtShaderGlobals* sg, const KtVector& wo, const KtVector& m,
                                          RayDifferential* wi, KtRGB* weight, float* pdf) {
  RayDifferential in = {-wo, {0, 0, 0}, {0, 0, 0}};
  if (sg) {
    in = {sg->ray_dir, sg->ddir_dx, sg->ddir_dy};
    // Done once per object, which ties the stored derivatives to the shading point of the first
    // reflected sample.
    if (!dn_ready) widenNormalDerivatives(sg);
  }
  *wi = ReflectRayDifferentials(m, in, dndx, dndy);
  const float ci = Dot(wi->dir, normal), co = Dot(wo, normal);
  if (!(Dot(wi->dir, geo_normal) > 0.0f) || !(ci > 0.0f) || !(Dot(wo, m) > 0.0f)) return 0;
  // This is eval / pdf with the distribution, view_g1 and 4 co cancelled, so it cannot exceed 1 as
  // long as lambda is not negative.
  if (weight) *weight = Gray(1.0f / (lambda(wi->dir, ci) * view_g1 + 1.0f));
  if (pdf) *pdf = distributionOf(m) * view_g1 / (4.0f * co);
  return ray_type;
}

}  // namespace kivrel

using namespace kivrel;

// Returns the reflectance without the cosine, hence both ca and cb in the final division. A given
// frame is used as it is, and the roughness has no floor: a value whose square is 0 returns 0.
KI_VISIBLE float KiCookTorranceBRDF(const KtVector* a, const KtVector* b, const KtVector* N,
                                    const KtVector* u, const KtVector* v, float rx, float ry) {
  if (!a || !b || !N || rx * rx == 0.0f || ry * ry == 0.0f) return 0.0f;
  const float ca = Dot(*a, *N), cb = Dot(*b, *N);
  if (!(ca > 0.0f) || !(cb > 0.0f)) return 0.0f;
  const KtVector h = Normalize(*a + *b);
  const float hn = Dot(h, *N);
  if (!(Dot(h, *a) > 0.0f) || !(Dot(h, *b) > 0.0f) || !(hn > 0.0f)) return 0.0f;
  KtVector tu, tv;
  if (u && v) {
    tu = *u;
    tv = *v;
  } else {
    ShirleyFrame(*N, &tu, &tv);
  }
  const float la = BeckmannLambda(ca, rx * Dot(tu, *a), ry * Dot(tv, *a));
  const float lb = BeckmannLambda(cb, rx * Dot(tu, *b), ry * Dot(tv, *b));
  const float d = BeckmannD(hn, Dot(tu, h) / (hn * rx), Dot(tv, h) / (hn * ry), rx, ry);
  if (!(d > 0.0f)) return 0.0f;
  return d / (1.0f + la + lb) / (4.0f * ca * cb);
}
