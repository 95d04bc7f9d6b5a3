// The Henyey-Greenstein phase function of participating media, shared by everything that
// scatters light inside a volume or below a surface.
#pragma once

#include <cmath>

namespace kivrel {

// Scattering by angle theta between the direction light travelled and the direction it leaves
// in, for an asymmetry g in (-1, 1): forward scattering for g > 0, backward for g < 0. Its
// constants are made once per medium; g = 0 is the isotropic 1 / (4 pi).
struct HenyeyGreenstein {
  static constexpr float kInvFourPi = 0.0795774715f;

  explicit HenyeyGreenstein(float g)
      : g2(g * g), scale((1 - g * g) * kInvFourPi), base(1 + g * g), twice_g(2 * g) {}

  float operator()(float cos_theta) const {
    if (g2 == 0) return kInvFourPi;
    return scale / std::pow(base - twice_g * cos_theta, 1.5f);
  }

  float g2, scale, base, twice_g;
};

}  // namespace kivrel
