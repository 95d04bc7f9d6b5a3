// A reflectance model described by a shader's own callbacks: draw a direction, evaluate,
// give the density, all on one opaque data pointer.
#pragma once

#include "bsdf/bsdf.h"
#include "ki/bsdf.h"

namespace kivrel {

class LegacyCustomBsdf final : public Bsdf {
 public:
  LegacyCustomBsdf(uint16_t type, KtBrdfSampleFunc sample, KtBrdfEvalFunc evaluate, KtBrdfPdfFunc density,
                   void* user_data)
      : Bsdf({0, 0, 0}, {0, 0, 0}, type),
        sample_fn(sample),
        eval_fn(evaluate),
        pdf_fn(density),
        data(user_data) {}

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  // Fails for the zero direction and for a density that is not above 0.
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  KtBrdfSampleFunc sample_fn;
  KtBrdfEvalFunc eval_fn;
  KtBrdfPdfFunc pdf_fn;
  void* data;
};

// The model the loops run for a set of callbacks: the data itself when there is no sample
// callback (an MIS record begins with its Bsdf), otherwise the adapter; null, for black, when
// there is nothing to run: no sample callback and no data, or a sample callback without the
// other two.
Bsdf* CustomModel(LegacyCustomBsdf& adapter);

// The ray type the light-sample evaluator gives a set of callbacks: diffuse for the library's
// own Oren-Nayar sampler, glossy for any other.
uint16_t LightSampleRayType(KtBrdfSampleFunc sample_fn);

}  // namespace kivrel
