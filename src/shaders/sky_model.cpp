/*
 * Evaluates a spectral sky and sun band by band from control tables. SkyCook reduces the tables to
 * one state per band for a fixed turbidity, albedo and solar elevation; SkyRadiance then needs
 * only that state, and SkyPack regroups four states for SkyRadiance4. The solar disc goes back to
 * the tables at each lookup, using the turbidity kept in the state. Tables are indexed by the
 * absolute band number, the albedo basis by the offset from kSkyFirstBand.
 */
#include "shaders/sky_model.h"

#include <cmath>

#include "math/fast_math.h"

namespace kivrel {
namespace {

constexpr float kHalfPi = 1.5707963f;

// Samples of the seven reflectance basis spectra at the used bands (400 to 680 nm).
struct AlbedoBasis {
  float white, cyan, magenta, yellow, red, green, blue;
};
constexpr AlbedoBasis kBasis[kSkyUsedBands] = {
    {1.06251f, 1.04223f, 1.01664f, -0.00218f, 0.03221f, -0.00792f, 1.00026f},
    {1.06250f, 1.01808f, 1.00978f, 0.21217f, 0.00534f, 0.06547f, 0.98504f},
    {1.06132f, 1.05370f, 0.00250f, 0.74409f, -0.00184f, 0.96376f, 0.33133f},
    {1.06142f, 1.05271f, -0.00000f, 1.05138f, -0.01079f, 0.99939f, -0.00001f},
    {1.06243f, 1.05537f, -0.00306f, 1.05174f, 0.00702f, 0.99911f, 0.00175f},
    {1.06247f, 0.18038f, 0.97481f, 1.05116f, 0.98832f, 0.25797f, -0.00004f},
    {1.06253f, -0.00015f, 1.01738f, 1.05140f, 1.00393f, -0.00308f, 0.02580f},
    {1.06253f, 0.00066f, 0.85259f, 1.05151f, 1.00846f, -0.00904f, 0.04960f},
};

// The normalised Gaussian response of one channel.
struct Response {
  // q is the inverse variance, and a = sqrt(q / 2pi) gives the curve unit area over wavelength.
  float mean, q, a;
};
constexpr Response kResponse[3] = {
    {606.905f, 0.0014196839f, 0.015031624f},
    {541.02f, 0.0011029856f, 0.013249363f},
    {450.45f, 0.0020363329f, 0.018002568f},
};

// x limited to [0, 1], NaN to 0: directions that are not quite of unit length stay in range.
float Unit(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }

struct Turbidity {
  int whole;  // 1 to 10
  float frac;
};

// Splits by truncation: 3.7 gives whole 3 and frac 0.7. The range is not checked here, and a value
// below 1 would index before the tables, so callers limit t to [1, 10] first.
Turbidity SplitTurbidity(float t) {
  const int whole = static_cast<int>(t);
  return {whole, t - static_cast<float>(whole)};
}

// The Bernstein weights of degree 5 for a solar elevation in [0, pi/2].
void Bernstein(float elevation, float b[6]) {
  // The cube root spends more of the curve's range near the horizon: an elevation of pi/16 is 1/8
  // of the quarter turn and gives t = 0.5, with weights 1, 5, 10, 10, 5, 1 over 32.
  const float t = std::cbrt(elevation / kHalfPi), u = 1 - t;
  const float t2 = t * t, u2 = u * u;
  b[0] = u2 * u2 * u;
  b[1] = 5 * u2 * u2 * t;
  b[2] = 10 * u2 * u * t2;
  b[3] = 10 * u2 * t2 * t;
  b[4] = 5 * u * t2 * t2;
  b[5] = t2 * t2 * t;
}

// One value blended over albedo and turbidity from blocks of six control values; stride
// separates control points, albedo_stride the two albedos and turbidity_stride the turbidities.
float Blend(const float* table, int stride, int turbidity_stride, int albedo_stride, const float b[6],
            Turbidity t, float albedo) {
  // With the strides for coefficients (9, 54, 540), coefficient 2 at albedo 1, turbidity 3 and
  // control point 4 sits at 2 + 540 + 108 + 36 = 686.
  auto curve = [&](int a, int turbidity) {
    const float* p = table + a * albedo_stride + (turbidity - 1) * turbidity_stride;
    float sum = 0;
    for (int j = 0; j < 6; ++j) sum += b[j] * p[j * stride];
    return sum;
  };
  float v = (1 - albedo) * (1 - t.frac) * curve(0, t.whole) + albedo * (1 - t.frac) * curve(1, t.whole);
  // Turbidity 10 is the last block, so there is no upper neighbour to read; its fraction is 0, so
  // nothing is lost.
  if (t.whole < 10)
    v += (1 - albedo) * t.frac * curve(0, t.whole + 1) + albedo * t.frac * curve(1, t.whole + 1);
  return v;
}

// The direct solar radiance of one turbidity row at x into its elevation piece.
float SolarPiece(const float* solar, int row, int piece, float x) {
  // A row holds 45 pieces of 4 coefficients, hence 180. The cubic's highest power is stored first.
  const float* q = solar + row * 180 + piece * 4;
  return q[3] + x * (q[2] + x * (q[1] + x * q[0]));
}

}  // namespace

float SkyAlbedoSpectrum(const KtRGB& c, int band) {
  const AlbedoBasis& s = kBasis[band - kSkyFirstBand];
  float v;
  // The smallest channel is taken as white, the next step up as the mix of the two larger ones,
  // and the rest as the largest alone. (0.2, 0.5, 0.7) becomes 0.2 white + 0.3 cyan + 0.2 blue.
  // Equal channels leave only the white term.
  if (c.r <= c.g && c.r <= c.b) {
    v = c.r * s.white + (c.g <= c.b ? (c.g - c.r) * s.cyan + (c.b - c.g) * s.blue
                                    : (c.b - c.r) * s.cyan + (c.g - c.b) * s.green);
  } else if (c.g <= c.r && c.g <= c.b) {
    v = c.g * s.white + (c.r <= c.b ? (c.r - c.g) * s.magenta + (c.b - c.r) * s.blue
                                    : (c.b - c.g) * s.magenta + (c.r - c.b) * s.red);
  } else {
    v = c.b * s.white + (c.r <= c.g ? (c.r - c.b) * s.yellow + (c.g - c.r) * s.green
                                    : (c.g - c.b) * s.yellow + (c.r - c.g) * s.red);
  }
  // The white samples reach 1.06253, so this factor keeps a white albedo just under 1. Slightly
  // negative basis samples can still push a dark, saturated colour below 0, hence the clamp.
  v *= 0.94f;
  return v > 0 ? v : 0;
}

SkyBandState SkyCook(const SkyTables& tables, int band, float turbidity, float albedo, float elevation) {
  float b[6];
  Bernstein(elevation > 0 ? (elevation < kHalfPi ? elevation : kHalfPi) : 0, b);
  const Turbidity t = SplitTurbidity(turbidity);
  SkyBandState s;
  // The nine coefficients are interleaved: c picks the first control value and the stride of 9
  // steps to the next one for the same coefficient.
  for (int c = 0; c < 9; ++c) s.coef[c] = Blend(tables.config[band] + c, 9, 54, 540, b, t, albedo);
  s.radiance = Blend(tables.radiance[band], 1, 6, 60, b, t, albedo);
  s.turbidity = turbidity;
  s.solar_radius = kSkySolarRadius;
  s.sin_solar_radius = std::sin(kSkySolarRadius);
  s.sky_correction = 1;
  s.sun_correction = 1;
  return s;
}

float SkyRadiance(const SkyBandState& s, float cos_theta, float gamma, float cos_gamma) {
  const float* k = s.coef;
  cos_theta = Unit(cos_theta);
  const float cos2 = cos_gamma * cos_gamma;
  // Equals (k[8] - cos_gamma)^2 + sin^2 gamma, so it cannot go negative under the root as long as
  // the caller keeps cos_gamma within [-1, 1].
  const float base = 1 + k[8] * k[8] - 2 * cos_gamma * k[8];
  const float mie = (1 + cos2) / (base * std::sqrt(base));
  // The 0.01 keeps the division finite at the horizon, where cos_theta is 0.
  const float zenith = 1 + k[0] * std::exp(k[1] / (cos_theta + 0.01f));
  const float sun =
      k[2] + k[3] * std::exp(k[4] * gamma) + k[5] * cos2 + k[6] * mie + k[7] * std::sqrt(cos_theta);
  return s.radiance * s.sky_correction * zenith * sun;
}

SkyBandPack SkyPack(const SkyBandState* four) {
  SkyBandPack p;
  for (int c = 0; c < 9; ++c)
    p.coef[c] = FloatSIMD(four[0].coef[c], four[1].coef[c], four[2].coef[c], four[3].coef[c]);
  // The correction is folded into the scale, so later changes to a state do not reach its pack.
  auto scale = [&](int i) { return four[i].radiance * four[i].sky_correction; };
  p.scale = FloatSIMD(scale(0), scale(1), scale(2), scale(3));
  return p;
}

// The exponentials go lane by lane through the accurate single-precision exp.
static FloatSIMD Exp(FloatSIMD x) {
  alignas(16) float v[4];
  x.store(v);
  return FloatSIMD(std::exp(v[0]), std::exp(v[1]), std::exp(v[2]), std::exp(v[3]));
}

// The same formula as SkyRadiance with one band per lane; a change to either must be made in both.
FloatSIMD SkyRadiance4(const SkyBandPack& p, float cos_theta, float gamma, float cos_gamma) {
  const FloatSIMD* k = p.coef;
  cos_theta = Unit(cos_theta);
  const float cos2 = cos_gamma * cos_gamma;
  const FloatSIMD base = FloatSIMD(1) + k[8] * k[8] - FloatSIMD(2 * cos_gamma) * k[8];
  const FloatSIMD mie = FloatSIMD(1 + cos2) / (base * sqrt(base));
  const FloatSIMD zenith = FloatSIMD(1) + k[0] * Exp(k[1] / FloatSIMD(cos_theta + 0.01f));
  const FloatSIMD sun = k[2] + k[3] * Exp(k[4] * FloatSIMD(gamma)) + k[5] * FloatSIMD(cos2) + k[6] * mie +
                        k[7] * FloatSIMD(std::sqrt(cos_theta));
  return p.scale * zenith * sun;
}

SolarPosition SolarPositionAt(float cos_theta) {
  float elevation = kHalfPi - std::acos(Unit(cos_theta));
  elevation = elevation > 0 ? (elevation < kHalfPi ? elevation : kHalfPi) : 0;
  // Inverts the cubic spacing of the pieces, where piece i starts at (i / 45)^3 of the quarter
  // turn. Elevation pi/16 gives 22.5, so piece 22, and an offset of about 0.0128 radians from its
  // start. The zenith gives 45 and is held to piece 44.
  int piece = static_cast<int>(45 * std::cbrt(elevation / kHalfPi));
  piece = piece < 0 ? 0 : (piece > 44 ? 44 : piece);
  const float start = static_cast<float>(piece) / 45;
  return {piece, elevation - start * start * start * kHalfPi};
}

float SolarRadiance(const SkyTables& tables, const SkyBandState& s, int band, SolarPosition at,
                    float cos_gamma) {
  const Turbidity t = SplitTurbidity(s.turbidity);
  // Turbidity 10 uses rows 8 and 9 with the full weight on row 9, so low + 1 stays in the table;
  // 3.7 blends rows 2 and 3 by 0.3 and 0.7.
  const int low = t.whole == 10 ? 8 : t.whole - 1;
  const float high_weight = t.whole == 10 ? 1 : t.frac;
  const float* solar = tables.solar[band];
  const float direct = s.sun_correction * ((1 - high_weight) * SolarPiece(solar, low, at.piece, at.x) +
                                           high_weight * SolarPiece(solar, low + 1, at.piece, at.x));
  const float sin2 = 1 - cos_gamma * cos_gamma;
  // Goes from 1 at the disc's centre to 0 at its rim. Beyond the rim it is held at 0, which yields
  // the rim's value and not black, so the caller must test for the disc itself.
  const float ratio = 1 - (sin2 > 0 ? sin2 : 0) / (s.sin_solar_radius * s.sin_solar_radius);
  const float across = std::sqrt(ratio > 0 ? ratio : 0);
  const float* d = tables.limb[band];
  float darkening = 0;
  for (int j = 5; j >= 0; --j) darkening = darkening * across + d[j];
  return direct * darkening;
}

float SolarRadiance(const SkyTables& tables, const SkyBandState& s, int band, float cos_theta,
                    float cos_gamma) {
  // Recomputes the position on each call; a loop over bands should call SolarPositionAt once and
  // pass the result.
  return SolarRadiance(tables, s, band, SolarPositionAt(cos_theta), cos_gamma);
}

KtRGB SkyBandWeight(int band) {
  const float lambda = 320 + 40 * static_cast<float>(band);
  float w[3];
  for (int c = 0; c < 3; ++c) {
    const float d = lambda - kResponse[c].mean;
    // Band spacing of 40 nm times the response makes the sum over bands approximate an integral.
    // At band 7, 600 nm, red is 40 * 0.01503 * exp(-0.0338), about 0.58.
    w[c] = 40 * kResponse[c].a * fast_expf(-0.5f * kResponse[c].q * d * d);
  }
  return {w[0], w[1], w[2]};
}

}  // namespace kivrel
