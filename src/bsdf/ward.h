// The anisotropic Ward lobe, with the plain normalisation or the energy-conserving Ward-Duer
// one; both draw half vectors from the same anisotropic Gaussian.
#pragma once

#include "bsdf/bsdf.h"

namespace kivrel {

// The lobe's frame and roughness, as the reflectance function reads them.
struct WardLobe {
  KtVector n, u, v;
  float alpha_u, alpha_v;
  bool duer;
};

// The reflectance without cosine for the directions a and b, in either order.
float WardReflectance(const WardLobe& lobe, const KtVector& a, const KtVector& b);

class WardBsdf final : public Bsdf {
 public:
  // N null: the normal is chosen from the context and the roughness only kept positive;
  // otherwise N is taken and the roughness clamped to [0.0001, 1]. The frame is the Shirley
  // frame of the normal unless both u and v are given (Ward-Duer orthogonalises it to the
  // normal, plain Ward takes it as it is).
  WardBsdf(const KtShaderGlobals* sg, uint32_t duer, const KtVector* N, const KtVector* u, const KtVector* v,
           float rx, float ry);

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  uint32_t duer;
  KtVector u_axis;
  KtVector v_axis;
  float alpha_u;
  float alpha_v;

 private:
  WardLobe lobe() const { return {normal, u_axis, v_axis, alpha_u, alpha_v, duer == 1}; }
  KtVector sampleHalfVector(float u, float v) const;
};

}  // namespace kivrel
