// The visible spectrum as the dispersive refraction loop samples it.
#include "trace/spectral.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "math/vector.h"

namespace kivrel {
namespace {

// Both tables below take this size and must keep the same spacing. A band chosen in the first
// table is looked up by wavelength in the second, and a short initialiser would leave zeros at the
// end.
constexpr int kBands = 41;  // 380 to 780 nm by 10 nm
constexpr float kFirstNm = 380.0f;
constexpr float kBandNm = 10.0f;

// The cumulative probability of each band, tilted toward the wavelengths where the eye is most
// sensitive.
constexpr float WavelengthCdf[kBands] = {
    0.026176292f, 0.05257878f, 0.07906085f, 0.10556285f, 0.13205828f, 0.15848294f, 0.18499258f,
    0.21202411f,  0.23992004f, 0.26931375f, 0.30162823f, 0.3389244f,  0.38200557f, 0.42808682f,
    0.47224668f,  0.51167667f, 0.546303f,   0.57725316f, 0.60616153f, 0.6329408f,  0.65762943f,
    0.6804045f,   0.7015905f,  0.72159624f, 0.74081343f, 0.7595297f,  0.7779043f,  0.79606456f,
    0.8140992f,   0.83206457f, 0.8499732f,  0.8678222f,  0.88560456f, 0.9032779f,  0.9207331f,
    0.93776184f,  0.95393723f, 0.96859425f, 0.9810043f,  0.9905022f,  1.0f};

// The CIE 1931 2-degree colour-matching functions at the same 41 wavelengths.
constexpr KtVector kColorMatching[kBands] = {
    {0.001368f, 0.000039f, 0.00645f}, {0.004243f, 0.00012f, 0.02005f}, {0.01431f, 0.000396f, 0.06785f},
    {0.04351f, 0.00121f, 0.2074f},    {0.13438f, 0.004f, 0.6456f},     {0.2839f, 0.0116f, 1.3856f},
    {0.34828f, 0.023f, 1.74706f},     {0.3362f, 0.038f, 1.77211f},     {0.2908f, 0.06f, 1.6692f},
    {0.19536f, 0.09098f, 1.28764f},   {0.09564f, 0.13902f, 0.81295f},  {0.03201f, 0.20802f, 0.46518f},
    {0.0049f, 0.323f, 0.272f},        {0.0093f, 0.503f, 0.1582f},      {0.06327f, 0.71f, 0.07825f},
    {0.1655f, 0.862f, 0.04216f},      {0.2904f, 0.954f, 0.0203f},      {0.43345f, 0.99495f, 0.00875f},
    {0.5945f, 0.995f, 0.0039f},       {0.7621f, 0.952f, 0.0021f},      {0.9163f, 0.87f, 0.00165f},
    {1.0263f, 0.757f, 0.0011f},       {1.0622f, 0.631f, 0.0008f},      {1.0026f, 0.503f, 0.00034f},
    {0.85445f, 0.381f, 0.00019f},     {0.6424f, 0.265f, 0.00005f},     {0.4479f, 0.175f, 0.00002f},
    {0.2835f, 0.107f, 0.0f},          {0.1649f, 0.061f, 0.0f},         {0.0874f, 0.032f, 0.0f},
    {0.04677f, 0.017f, 0.0f},         {0.0227f, 0.00821f, 0.0f},       {0.011359f, 0.004102f, 0.0f},
    {0.00579f, 0.002091f, 0.0f},      {0.002899f, 0.001047f, 0.0f},    {0.00144f, 0.00052f, 0.0f},
    {0.00069f, 0.000249f, 0.0f},      {0.000332f, 0.00012f, 0.0f},     {0.000166f, 0.00006f, 0.0f},
    {0.000083f, 0.00003f, 0.0f},      {0.000042f, 0.000015f, 0.0f}};

}  // namespace

// Blends the two matching-function entries around nm linearly, then converts the result. For 555
// nm, t is 17.5, so entries 17 (550 nm) and 18 (560 nm) each count half.
KtRGB WavelengthColor(float nm) {
  const float t = (nm - kFirstNm) * (1.0f / kBandNm);
  const float floor_t = std::floor(t);
  // The upper limit is kBands - 2 because entry k + 1 is read too.
  const int k = std::clamp(int(floor_t), 0, kBands - 2);
  const float s = t - floor_t;
  const KtVector& a = kColorMatching[k];
  const KtVector& b = kColorMatching[k + 1];
  return TristimulusColor(
      {(1.0f - s) * a.x + s * b.x, (1.0f - s) * a.y + s * b.y, (1.0f - s) * a.z + s * b.z});
}

KtRGB TristimulusColor(const KtVector& xyz) {
  const float X = xyz.x, Y = xyz.y, Z = xyz.z;
  // Dividing by the sum drops the brightness and leaves only the chromaticity. The small constant
  // keeps an all-zero input finite, giving black. It also dims very weak input: the last table
  // entry sums to 0.000057, so x + y + z is only about 0.36.
  const float inv = 1.0f / (X + Y + Z + 0.0001f);
  const float x = X * inv, y = Y * inv, z = Z * inv;
  // Chromaticity to linear RGB; each channel's factor makes its average over the bands about one.
  const float r = std::max(0.0f, 2.3706744f * x - 0.9000405f * y - 0.4706338f * z) * 1.4629762f;
  // A pure spectral colour can lie outside the RGB gamut, so negative channels are cut to zero.
  const float g = std::max(0.0f, -0.5138850f * x + 1.4253036f * y + 0.0885814f * z) * 4.4177427f;
  const float bl = 0.0052982f * x - 0.0146949f * y + 1.0093968f * z;
  return {r, g, bl < 0.0f ? 0.0f : bl * 3.8922381f};
}

WavelengthSample SampleWavelength(float xi) {
  const float* band = std::upper_bound(std::begin(WavelengthCdf), std::end(WavelengthCdf), xi);
  // An xi of 1 or more finds no entry above it and falls back to the last band.
  const int i = std::min(int(band - WavelengthCdf), kBands - 1);
  const float below = i > 0 ? WavelengthCdf[i - 1] : 0.0f;
  const float p = WavelengthCdf[i] - below;
  float f = (xi - below) / p;
  // Keeps f below 1 if the division rounds up to it, so nm stays within its band.
  f -= std::trunc(f);
  const float nm = (float(i) + f) * kBandNm + kFirstNm;
  // The weight is the uniform band chance 1/41 over the actual chance p. Band 17, with p about
  // 0.031, is scaled by about 0.79, while the rarely drawn last band gets about 2.57.
  return {nm, WavelengthColor(nm) * (1.0f / (float(kBands) * p))};
}

}  // namespace kivrel
