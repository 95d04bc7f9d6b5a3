// The reflectance object of a shading point. A shading call builds one, hands it to an
// integration loop and forgets it; the loops need only its two operations.
#pragma once

#include <cstdint>

#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"
#include "math/ray_differentials.h"
#include "math/vector.h"

namespace kivrel {

inline constexpr float kInvPi = 0.31830987f;
inline constexpr float kInv4Pi = 0.07957747f;

// The ray types a reflectance object makes, as the rays carry them.
inline constexpr uint16_t kBsdfRefraction = KI_RAY_REFRACTION;
inline constexpr uint16_t kBsdfDiffuse = KI_RAY_DIFFUSE;
inline constexpr uint16_t kBsdfGlossy = KI_RAY_GLOSSY;

// Directions point away from the surface: wo toward the viewer, wi toward the light or the
// sampled direction. Built on the stack or in the thread's scratch pool, used by one thread;
// both operations may fill caches inside the object.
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

// The same value in the three channels: the models carry no colour of their own.
constexpr KtRGB Gray(float x) { return {x, x, x}; }

// An orthonormal pair (u, v) perpendicular to the unit vector n, built from the axis along
// which n is smallest, so that it is stable for every n. n = (0, 0, 1) gives x and y.
void ShirleyFrame(const KtVector& n, KtVector* u, KtVector* v);

// The tangent frame of an anisotropic lobe: the given tangent u made perpendicular to n when
// u and v are both given and u is not zero (only whether v is null matters), otherwise the
// Shirley frame of n.
void OrthonormalFrame(const KtVector& n, const KtVector* u, const KtVector* v, KtVector* u_axis,
                      KtVector* v_axis);

// The normal a lobe is built around. A smoothed or bumped normal can face away from the viewer
// far enough that its mirror direction dips below the surface; then the faced geometric
// normal is taken instead of `normal`. `mirror_normal` is the one the ray is mirrored about.
inline KtVector ChooseNormal(const KtShaderGlobals* sg, const KtVector& mirror_normal,
                             const KtVector& normal) {
  const KtVector r = Reflect(sg->ray_dir, mirror_normal);
  return Dot(r, sg->geo_normal_facing) < 0.0f ? sg->geo_normal_facing : normal;
}

// The lobe normal of a model built without one: tested by the smooth normal, the faced
// shading normal otherwise.
inline KtVector AutomaticNormal(const KtShaderGlobals* sg) {
  return ChooseNormal(sg, sg->normal_unbumped, sg->normal_facing);
}

}  // namespace kivrel
