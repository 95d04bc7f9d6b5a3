// The anisotropic microfacet lobe: a Beckmann or GGX distribution of normals with
// height-correlated Smith masking, sampled by its visible normals. It has no Fresnel factor and
// no colour; the shader that builds it applies both. In transmission mode the same object
// refracts through the sampled microfacet normal.
#pragma once

#include <cstdint>

#include "bsdf/bsdf.h"

namespace kivrel {

// The `distribution` codes; any value other than Beckmann selects GGX.
enum class MicrofacetDistribution : uint32_t { kBeckmann = 0, kGgx = 1 };

// The Beckmann distribution of normals, for a microfacet normal with cosine cm to the normal
// and stretched slopes x = (u.m) / (cm au), y = (v.m) / (cm av).
float BeckmannD(float cm, float x, float y, float au, float av);
// The rational approximation of the Beckmann Smith term for a direction with cosine ci to the
// normal and stretched tangential components p = au (u.w), q = av (v.w).
float BeckmannLambda(float ci, float p, float q);
// The exact Beckmann Smith term through the error function, for the tangent t of the
// stretched view direction.
float BeckmannViewLambda(float t);

class MicrofacetBsdf final : public Bsdf {
 public:
  // N null: the normal is chosen from the context; u null (or v null): the Shirley frame.
  MicrofacetBsdf(KtShaderGlobals* sg, uint32_t distribution, const KtVector* N, const KtVector* u,
                 const KtVector* v, float rx, float ry);

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  // Switches to transmission: sampling refracts with the index ratio eta, or its reciprocal.
  // A builder that sets `dispersion` also sets dispersion_b and, before each sample, the
  // wavelength the transmission loop drew.
  void setTransmission(float eta_ratio, bool invert) {
    ray_type = kBsdfRefraction;
    refract = 1;
    invert_eta = invert ? 1 : 0;
    eta = eta_ratio;
  }

  uint8_t mirror;  // both roughnesses were exactly 0: one transmission sample suffices
  KtVector u_axis, v_axis;
  float alpha_u, alpha_v;  // at least 0.001
  uint32_t distribution;   // 0 Beckmann, any other value GGX
  uint8_t refract;
  uint8_t invert_eta;
  float eta;
  float dispersion_b;  // Cauchy B in square micrometres
  float wavelength;    // nanometres, of the current dispersion sample
  uint8_t dn_ready;
  KtVector dndx, dndy;  // normal derivatives widened by the roughness, for reflected differentials
  // One-entry cache of the quantities of the view direction `view`.
  KtVector view;
  float view_cos;  // of the stretched view direction, at least 1e-6
  float view_tan;  // of the stretched view direction; 0 at normal incidence
  float view_cos_phi, view_sin_phi;
  float view_g1;

 private:
  bool isBeckmann() const { return distribution == uint32_t(MicrofacetDistribution::kBeckmann); }
  void prepareView(const KtVector& wo);
  float lambda(const KtVector& w, float ci) const;
  // D of the microfacet normal m, 0 where it is not positive.
  float distributionOf(const KtVector& m) const;
  KtVector sampleSlopes(float u, float v) const;
  KtVector microNormal(const KtVector& slopes) const;
  uint16_t sampleTransmission(KtShaderGlobals* sg, const KtVector& m, RayDifferential* wi, KtRGB* weight,
                              float* pdf);
  uint16_t sampleReflection(KtShaderGlobals* sg, const KtVector& wo, const KtVector& m, RayDifferential* wi,
                            KtRGB* weight, float* pdf);
  void widenNormalDerivatives(const KtShaderGlobals* sg);
};

}  // namespace kivrel
