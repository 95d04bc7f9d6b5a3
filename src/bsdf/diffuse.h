// The two diffuse lobes: Oren-Nayar rough diffuse (Lambert at roughness 0), sampled by the
// cosine, and the Lommel-Seeliger law of dusty surfaces, sampled uniformly.
#pragma once

#include <cstdint>

#include "bsdf/bsdf.h"

namespace kivrel {

// The two coefficients of the qualitative Oren-Nayar model for roughness r (sigma = pi r).
struct OrenNayarTerms {
  float a, b;
  explicit OrenNayarTerms(float roughness);
  // A + B s for the cosines ci of the light and co of the view, and their dot product lv:
  // the reflectance is this factor over pi.
  float factor(float lv, float ci, float co) const;
};

// The Lommel-Seeliger reflectance for the light and view cosines, 0 where the sum of the
// cosines leaves nothing to divide by.
float LommelSeeliger(float ci, float co);

enum class FrameKind : uint8_t { kPolar = 0, kShirley = 1 };

// Filled in place by its builders; the sampling frame is built on the first sample.
class OrenNayarBsdf final : public Bsdf {
 public:
  OrenNayarBsdf(const KtVector& n, const KtVector& ng, float rough, FrameKind kind)
      : Bsdf(n, ng, kBsdfDiffuse), roughness(rough), frame_kind(uint8_t(kind)), frame_ready(0) {}

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  KtVector u_axis, v_axis;  // valid once frame_ready is set
  float roughness;          // 0 or less: Lambert
  uint8_t frame_kind;       // FrameKind
  uint8_t frame_ready;

 private:
  float factor(const KtVector& wo, const KtVector& wi, float ci) const;
};

// Returns the reflectance alone, not times the cosine, and a density per cosine-weighted
// solid angle; its sample never fails.
class LommelSeeligerBsdf final : public Bsdf {
 public:
  LommelSeeligerBsdf(const KtVector& n, const KtVector& ng) : Bsdf(n, ng, kBsdfDiffuse) {
    ShirleyFrame(n, &u_axis, &v_axis);
  }

  KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) override;
  uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight, float* pdf,
                  float u, float v) override;

  KtVector u_axis, v_axis;
};

}  // namespace kivrel
