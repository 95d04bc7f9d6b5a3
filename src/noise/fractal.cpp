// Fractal sums of gradient noise, optionally with each octave's lookup point distorted by the
// noise itself, and vector versions made of the same sum at fixed offsets. One template runs
// every dimension: the four-dimensional sum is the three-dimensional one at a fixed t.
#include <atomic>
#include <bit>
#include <cstdint>

#include "ki/msg.h"
#include "ki/noise.h"

namespace kivrel {
namespace {

// The offsets of the distortion samples and of the vector components; two dimensions use
// only the y component of the first.
constexpr float kOffsets[2][3] = {{0.0f, 3.33f, 0.0f}, {0.0f, 3.33f, 7.77f}};

template <int D>
struct Coords {
  float c[D];
};

template <int D>
Coords<D> Shifted(Coords<D> q, const float (&offset)[3]) {
  for (int k = 0; k < D; ++k) q.c[k] += offset[k];
  return q;
}

// One flag per dimension: a caller with a bad lacunarity usually makes the same call for
// every shading point, and one warning says all there is to say.
std::atomic<bool> lacunarity_warned[3];

float CheckedLacunarity(int dimension, int octaves, float lacunarity) {
  if (octaves < 2 || !(lacunarity <= 0.0f)) return lacunarity;
  if (!lacunarity_warned[dimension - 2].exchange(true, std::memory_order_relaxed))
    KiMsgWarning("KiNoise%d: lacunarity (%g) must be greater than zero", dimension, double(lacunarity));
  return 1.0f;
}

bool SameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Octave k is the basis at the point times lacunarity^k with weight lacunarity^-k. With
// distortion, the octave's point first moves by distortion times the basis at the point and
// at the offset points.
//
// Once an octave leaves the point and the weight as they were, every later octave adds the
// same term again, so only the sum moves on, and it stops once its rounding swallows the term:
// the remaining octaves cost an addition each, or nothing, with the bits they would give. The
// point and weight settle within some 150 octaves at any lacunarity but 1 (the point runs to
// zero or past the largest float, the weight to zero or infinity); at 1 they never move.
template <int D, class Basis>
float Fractal(Coords<D> q, int octaves, float distortion, float lacunarity, Basis basis) {
  float sum = 0.0f, amplitude = 1.0f, step = 1.0f / lacunarity;
  bool distorted = distortion > 0.0f;
  for (int octave = 0; octave < octaves; ++octave) {
    Coords<D> at = q;
    if (distorted) {
      float d[D] = {basis(q)};
      for (int k = 1; k < D; ++k) d[k] = basis(Shifted(q, kOffsets[k - 1]));
      for (int k = 0; k < D; ++k) at.c[k] += distortion * d[k];
    }
    const float term = basis(at) * amplitude, weight = amplitude;
    sum += term;
    amplitude *= step;
    bool settled = SameBits(amplitude, weight);
    for (float& c : q.c) {
      const float scaled = c * lacunarity;
      settled = settled && SameBits(scaled, c);
      c = scaled;
    }
    if (!settled) continue;
    while (++octave < octaves) {
      const float next = sum + term;
      if (SameBits(next, sum)) break;
      sum = next;
    }
    break;
  }
  return sum;
}

float Noise2(Coords<2> q, int octaves, float distortion, float lacunarity) {
  lacunarity = CheckedLacunarity(2, octaves, lacunarity);
  return Fractal(q, octaves, distortion, lacunarity, [](Coords<2> p) { return KiPerlin2({p.c[0], p.c[1]}); });
}

float Noise3(Coords<3> q, int octaves, float distortion, float lacunarity) {
  lacunarity = CheckedLacunarity(3, octaves, lacunarity);
  return Fractal(q, octaves, distortion, lacunarity, [](Coords<3> p) {
    return KiPerlin3({p.c[0], p.c[1], p.c[2]});
  });
}

float Noise4(Coords<3> q, float t, int octaves, float distortion, float lacunarity) {
  lacunarity = CheckedLacunarity(4, octaves, lacunarity);
  return Fractal(q, octaves, distortion, lacunarity, [t](Coords<3> p) {
    return KiPerlin4({p.c[0], p.c[1], p.c[2]}, t);
  });
}

Coords<2> Of(KtPoint2 p) { return {{p.x, p.y}}; }
Coords<3> Of(KtPoint p) { return {{p.x, p.y, p.z}}; }

}  // namespace
}  // namespace kivrel

using kivrel::kOffsets;
using kivrel::Of;
using kivrel::Shifted;

KI_API float KiNoise2(KtPoint2 p, int octaves, float distortion, float lacunarity) {
  return kivrel::Noise2(Of(p), octaves, distortion, lacunarity);
}

KI_API float KiNoise3(KtPoint p, int octaves, float distortion, float lacunarity) {
  return kivrel::Noise3(Of(p), octaves, distortion, lacunarity);
}

KI_API float KiNoise4(KtPoint p, float t, int octaves, float distortion, float lacunarity) {
  return kivrel::Noise4(Of(p), t, octaves, distortion, lacunarity);
}

KI_API KtPoint2 KiVNoise2(KtPoint2 p, int octaves, float distortion, float lacunarity) {
  return {kivrel::Noise2(Of(p), octaves, distortion, lacunarity),
          kivrel::Noise2(Shifted(Of(p), kOffsets[0]), octaves, distortion, lacunarity)};
}

KI_API KtVector KiVNoise3(KtPoint p, int octaves, float distortion, float lacunarity) {
  return {kivrel::Noise3(Of(p), octaves, distortion, lacunarity),
          kivrel::Noise3(Shifted(Of(p), kOffsets[0]), octaves, distortion, lacunarity),
          kivrel::Noise3(Shifted(Of(p), kOffsets[1]), octaves, distortion, lacunarity)};
}

KI_API KtVector KiVNoise4(KtPoint p, float t, int octaves, float distortion, float lacunarity) {
  return {kivrel::Noise4(Of(p), t, octaves, distortion, lacunarity),
          kivrel::Noise4(Shifted(Of(p), kOffsets[0]), t, octaves, distortion, lacunarity),
          kivrel::Noise4(Shifted(Of(p), kOffsets[1]), t, octaves, distortion, lacunarity)};
}
