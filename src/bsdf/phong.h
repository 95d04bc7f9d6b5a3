// The stretched Phong lobe: a normalised Phong lobe around a mirror direction of the view,
// divided by the larger of the two cosines so that it keeps its energy at grazing angles.
#pragma once

#include "bsdf/bsdf.h"

namespace kivrel {

class PhongBsdf final : public Bsdf {
 public:
  static constexpr float kMaxExponent = 100000.0f;

  // The lobe around the ray direction mirrored about the chosen normal.
  PhongBsdf(const KtShaderGlobals* sg, float exponent);
  // The lobe around a mirror direction that the caller has already made safe.
  PhongBsdf(const KtShaderGlobals* sg, float exponent, const KtVector& lobe);

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  KtVector u_axis;
  KtVector v_axis;
  KtVector lobe_axis;
  float exponent;

 private:
  float lobeDensity(const KtVector& wi) const;
};

// The reflectance without cosine, for light L, view V and normal N; L may already be the
// mirror image of the light (l_is_mirrored).
float StretchedPhong(const KtVector& L, const KtVector& V, const KtVector& N, bool l_is_mirrored, float n);

}  // namespace kivrel
