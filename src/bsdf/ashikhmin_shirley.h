// The anisotropic specular lobe of Ashikhmin and Shirley, without its Fresnel term, with the
// half-vector sampling that belongs to it.
#pragma once

#include "bsdf/bsdf.h"

namespace kivrel {

struct AshikhminShirleyLobe {
  KtVector n, u, v;
  float nu, nv;
};

// The reflectance without cosine for light a and view b.
float AshikhminShirleyReflectance(const AshikhminShirleyLobe& lobe, const KtVector& a, const KtVector& b);

class AshikhminShirleyBsdf final : public Bsdf {
 public:
  // N null: the context's faced shading normal. N given: N, or the faced geometric normal
  // when the ray's mirror about N leaves the surface. The frame is u and v when both are given
  // (and the normal is not the fallback), else the Shirley frame of the normal.
  AshikhminShirleyBsdf(const KtShaderGlobals* sg, const KtVector* N, const KtVector* u, const KtVector* v,
                       float nu, float nv);

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  KtVector u_axis;
  KtVector v_axis;
  float nu;
  float nv;

 private:
  AshikhminShirleyLobe lobe() const { return {normal, u_axis, v_axis, nu, nv}; }
  // The density of the unit half vector h seen from wo; 0 for h at or below the normal.
  float density(const KtVector& wo, const KtVector& h) const;
};

}  // namespace kivrel
