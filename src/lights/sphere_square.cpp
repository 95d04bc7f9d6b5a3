/*
 * Both mappings work in one quadrant at a time: the square folds to non-negative s and t, whose
 * sum sets the height and whose difference sets the azimuth.
 */
#include "lights/sphere_square.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivrel {

namespace {
constexpr float kPi = std::numbers::pi_v<float>;
}

KtVector SquareToSphere(float u, float v) {
  const float a = 2 * u - 1, b = 2 * v - 1;
  float s, t, phi0;
  if (b >= 0) {
    if (a >= 0)
      s = b, t = a, phi0 = 0;
    else
      s = -a, t = b, phi0 = kPi / 2;
  } else {
    if (a < 0)
      s = -b, t = -a, phi0 = kPi;
    else
      s = a, t = -b, phi0 = 3 * kPi / 2;
  }
  float r = s + t, z;
  if (r <= 1) {
    z = 1 - r * r;
  } else {
    // Beyond s + t = 1 lies the lower hemisphere, with r measured back from the corner.
    r = 2 - r;
    z = -(1 - r * r);
  }
  // At the centre and corners r is 0 and the division would be 0/0; rho vanishes there too.
  const float phi = r == 0 ? phi0 : phi0 + ((s - t) / r + 1) * (kPi / 4);
  const float rho = r * std::sqrt(std::fmax(0.0f, 2 - r * r));
  return {rho * std::cos(phi), rho * std::sin(phi), z};
}

void SphereToSquare(const KtVector& d, float* u, float* v) {
  float phi = std::atan2(d.y, d.x);
  if (phi < 0) phi += 2 * kPi;
  const float r = std::sqrt(std::fmax(0.0f, 1 - std::fabs(d.z)));
  const float R = d.z >= 0 ? r : 2 - r;
  const int q = std::clamp(int(phi / (kPi / 2)), 0, 3);
  const float phi1 = phi - float(q) * (kPi / 2);
  // Solves s + t = R with s - t = r (4 phi1 / pi - 1): (1, 0, 0) gives s = 0, t = 1, so (u, v) =
  // (1, 0.5).
  const float s = (r * (phi1 * (4 / kPi) - 1) + R) / 2, t = R - s;
  float a, b;
  switch (q) {
    case 0:
      a = t, b = s;
      break;
    case 1:
      a = -s, b = t;
      break;
    case 2:
      a = -t, b = -s;
      break;
    default:
      a = s, b = -t;
      break;
  }
  *u = a / 2 + 0.5f;
  *v = b / 2 + 0.5f;
}

}  // namespace kivrel
