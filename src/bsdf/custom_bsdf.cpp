// The callback adapter.
#include "bsdf/custom_bsdf.h"

#include "math/vector.h"

namespace kivrel {

// Runs a shader's callbacks behind the Bsdf interface, handing each the same data pointer, and
// picks the model and ray type for a set of callbacks.
KtRGB LegacyCustomBsdf::eval(const KtVector*, const KtVector* wi, float* pdf) {
  if (pdf) *pdf = pdf_fn(data, wi);
  return eval_fn(data, wi);
}

uint16_t LegacyCustomBsdf::sample(KtShaderGlobals*, const KtVector*, RayDifferential* wi, KtRGB* weight,
                                  float* pdf, float u, float v) {
  wi->dir = sample_fn(data, u, v);
  wi->dDdx = wi->dDdy = {0, 0, 0};
  if (wi->dir == KtVector{0, 0, 0}) return 0;
  // With neither output wanted the density callback is not run, so a direction of zero density is
  // accepted here.
  if (!weight && !pdf) return ray_type;
  // A zero density would turn the weight infinite, and a pixel NaN.
  const float p = pdf_fn(data, &wi->dir);
  if (!(p > 0.0f)) return 0;
  if (weight) *weight = eval_fn(data, &wi->dir) * (1.0f / p);
  if (pdf) *pdf = p;
  return ray_type;
}

Bsdf* CustomModel(LegacyCustomBsdf& adapter) {
  if (!adapter.sample_fn) return static_cast<Bsdf*>(adapter.data);
  return adapter.eval_fn && adapter.pdf_fn ? &adapter : nullptr;
}

// The sampler is recognised by its function address alone.
uint16_t LightSampleRayType(KtBrdfSampleFunc sample_fn) {
  return sample_fn == &KiOrenNayarMISSample ? kBsdfDiffuse : kBsdfGlossy;
}

}  // namespace kivrel
