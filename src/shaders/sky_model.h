// The spectral sky model behind the physical sky: per spectral band, an analytic sky radiance
// over view direction and sun position, and the radiance of the sun disc. Update cooks a band
// state for one sun, turbidity and ground albedo; evaluation then costs a handful of
// arithmetic per band. Directions are in the sky's own frame, +y at the zenith.
#pragma once

#include "ki/types.h"
#include "math/simd.h"

namespace kivrel {

inline constexpr int kSkyBandCount = 11;                 // 320 to 720 nm in steps of 40
inline constexpr int kSkyFirstBand = 2;                  // 400 nm: the bands that reach RGB
inline constexpr int kSkyUsedBands = 8;                  // to 680 nm
inline constexpr float kSkySolarRadius = 0.0044505894f;  // half of the sun's 0.51 degrees

// The model's constant tables, one pointer a band and family (built in from the data file).
struct SkyTables {
  const float* config[kSkyBandCount];    // 2 albedos x 10 turbidities x 6 control points x 9
  const float* radiance[kSkyBandCount];  // 2 albedos x 10 turbidities x 6 control points
  const float* solar[kSkyBandCount];     // 10 turbidities x 45 pieces x 4 cubic coefficients
  const float* limb[kSkyBandCount];      // 6 coefficients of the limb darkening
};

// The tables, or null when the library was built without them; then SkyModelMissing says so.
const SkyTables* SkyModelTables();
const char* SkyModelMissing();

// The cooked state of one band for one sun, turbidity and albedo.
struct SkyBandState {
  float coef[9];  // A to I
  float radiance;
  float turbidity;
  float solar_radius;
  float sin_solar_radius;
  float sky_correction;
  float sun_correction;
};

// Four bands side by side, so that one sky lookup evaluates them in one pass.
struct SkyBandPack {
  FloatSIMD coef[9];
  FloatSIMD scale;  // mean radiance times the sky correction
};

// The ground albedo of a used band from an RGB reflectance.
float SkyAlbedoSpectrum(const KtRGB& rgb, int band);

// The band's state for turbidity T in [1, 10], albedo and solar elevation in [0, pi/2].
SkyBandState SkyCook(const SkyTables& tables, int band, float turbidity, float albedo, float elevation);

// Sky radiance of a band for the cosine of the zenith angle and the angle gamma to the sun.
float SkyRadiance(const SkyBandState& s, float cos_theta, float gamma, float cos_gamma);
SkyBandPack SkyPack(const SkyBandState* four);
FloatSIMD SkyRadiance4(const SkyBandPack& p, float cos_theta, float gamma, float cos_gamma);

// Radiance of the sun disc of a band at cos_gamma from the sun's centre.
float SolarRadiance(const SkyTables& tables, const SkyBandState& s, int band, float cos_theta,
                    float cos_gamma);

// The same in two steps, so that the bands of one lookup share the elevation piece.
struct SolarPosition {
  int piece;  // 0 to 44
  float x;    // elevation past the start of the piece
};
SolarPosition SolarPositionAt(float cos_theta);
float SolarRadiance(const SkyTables& tables, const SkyBandState& s, int band, SolarPosition at,
                    float cos_gamma);

// The RGB weight of a band: the response curves at its wavelength times the band spacing.
KtRGB SkyBandWeight(int band);

}  // namespace kivrel
