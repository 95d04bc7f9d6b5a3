/*
 * Mirrors or refracts a direction and carries its two screen differentials along by the product
 * rule, with refraction falling back to the mirror when no ray passes through.
 */
#include "math/ray_differentials.h"

#include <cmath>

#include "math/vector.h"

namespace kivrel {
namespace {

// d(I.n) along one screen axis.
float DotDerivative(const KtVector& I, const KtVector& dI, const KtVector& n, const KtVector& dn) {
  return Dot(dI, n) + Dot(I, dn);
}

}  // namespace

RayDifferential ReflectRayDifferentials(const KtVector& n, const RayDifferential& in, const KtVector& dndx,
                                        const KtVector& dndy) {
  const float c = Dot(in.dir, n);
  const float dcx = DotDerivative(in.dir, in.dDdx, n, dndx), dcy = DotDerivative(in.dir, in.dDdy, n, dndy);
  return {in.dir - 2.0f * c * n, in.dDdx - 2.0f * (c * dndx + dcx * n),
          in.dDdy - 2.0f * (c * dndy + dcy * n)};
}

bool RefractRayDifferentials(RayDifferential* out, const KtVector& n, const RayDifferential& in,
                             const KtVector& dndx, const KtVector& dndy, float eta) {
  if (eta == 1.0f) {
    *out = in;
    return true;
  }
  const float c = Dot(in.dir, n);
  // Squared cosine of the refracted angle; 1 - c * c is the squared sine only if in.dir and n have
  // unit length.
  const float k = 1.0f - (1.0f - c * c) * (eta * eta);
  // Zero is included because g divides by root. With eta 1.5 and c -0.6, k is 1 - 0.64 * 2.25 =
  // -0.44, so the mirror is taken.
  if (k <= 0.0f) {
    *out = ReflectRayDifferentials(n, in, dndx, dndy);
    return false;
  }
  // Computed before out is written, so out may point to in.
  const float dcx = DotDerivative(in.dir, in.dDdx, n, dndx), dcy = DotDerivative(in.dir, in.dDdy, n, dndy);
  const float root = std::sqrt(k);
  const float mu = eta * c + root;
  // d(mu)/dc: the root changes with c too.
  const float g = eta + eta * eta * c / root;
  out->dir = eta * in.dir - mu * n;
  out->dDdx = eta * in.dDdx - (mu * dndx + g * dcx * n);
  out->dDdy = eta * in.dDdy - (mu * dndy + g * dcy * n);
  return true;
}

}  // namespace kivrel
