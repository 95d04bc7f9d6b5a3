// The reflectance object of a shading point. A shading call builds one, hands it to an
// integration loop and forgets it; the loops need only its two operations.
#pragma once

#include <cstdint>

#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// A direction with its derivatives along screen x and y.
struct RayDifferential {
  KtVector dir;
  KtVector dDdx;
  KtVector dDdy;
};

// Directions point away from the surface: wo toward the viewer, wi toward the light or the
// sampled direction. Built on the stack or in the thread's scratch pool, used by one thread.
class Bsdf {
 public:
  // The reflectance times the cosine of wi; *pdf (when given) receives the density of wi.
  virtual KtRGB eval(const KtVector* wo, const KtVector* wi, float* pdf) = 0;
  // Draws wi for the two-dimensional sample (u, v); ray_type on success, 0 otherwise. weight
  // is eval / pdf; both may be null.
  virtual uint16_t sample(KtShaderGlobals* sg, const KtVector* wo, RayDifferential* wi, KtRGB* weight,
                          float* pdf, float u, float v) = 0;

  KtVector normal;      // unit shading normal, faced to the viewer
  KtVector geo_normal;  // the faced geometric normal; sampled directions behind it are refused
  uint16_t ray_type;    // of the rays this object makes: 32 diffuse, 64 glossy, 8 refraction
  uint8_t dispersion;   // transmission adds dispersion (microfacet only)

 protected:
  Bsdf(const KtVector& n, const KtVector& ng, uint16_t type)
      : normal(n), geo_normal(ng), ray_type(type), dispersion(0) {}
  // Not destroyed through a base pointer: the objects are abandoned with their memory.
  ~Bsdf() = default;
};

}  // namespace kivrel
