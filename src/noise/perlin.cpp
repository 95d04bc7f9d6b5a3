// Improved gradient noise in two, three and four dimensions, plain and periodic. One template
// evaluates the lattice: the two variants differ only in how a corner's gradient is chosen,
// by the permutation table or by an arithmetic hash of the wrapped corner.
#include <cstdint>

#include "ki/noise.h"
#include "math/hash.h"
#include "math/simd.h"
#include "noise/lattice.h"

namespace kivrel {
namespace {

// The published permutation of 0 to 255; entry 256 repeats entry 0 so that entry k + 1 can be
// read for every reduced k without a wrap.
constexpr uint8_t kPerlinPerm[257] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,
    69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,
    94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136,
    171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122,
    60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161,
    1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126,
    255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213,
    119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,  242, 193,
    238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180, 151};

// The twelve edge directions of the cube and four repeats, indexed by the low four bits of a
// corner hash; two dimensions take the x and y components. Rows are four lanes wide so that
// a corner's gradient is one load.
alignas(16) constexpr float kGrad3[16][4] = {{1, 1, 0, 0}, {-1, 1, 0, 0}, {1, -1, 0, 0}, {-1, -1, 0, 0},
                                             {1, 0, 1, 0}, {-1, 0, 1, 0}, {1, 0, -1, 0}, {-1, 0, -1, 0},
                                             {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, -1, 0}, {0, -1, -1, 0},
                                             {1, 1, 0, 0}, {0, -1, 1, 0}, {-1, 1, 0, 0}, {0, -1, -1, 0}};

// Thirty-two directions with one zero component and three of +-1, indexed by the low five
// bits: index / 8 picks the zero component (w, z, y, x) and the bits of index % 8 the signs of
// the next three components in the cyclic order x, y, z, w.
struct alignas(16) Grad4Table {
  float g[32][4];
  constexpr Grad4Table() : g{} {
    constexpr int kZero[4] = {3, 2, 1, 0};
    for (int i = 0; i < 32; ++i) {
      int zero = kZero[i / 8], j = i % 8;
      for (int bit = 2, axis = (zero + 1) % 4; bit >= 0; --bit, axis = (axis + 1) % 4)
        g[i][axis] = (j >> bit) & 1 ? 1.0f : -1.0f;
    }
  }
};
constexpr Grad4Table kGrad4;

template <int N>
FloatSIMD Gradient(uint32_t h) {
  if constexpr (N == 4)
    return FloatSIMD::load(kGrad4.g[h & 31]);
  else
    return FloatSIMD::load(kGrad3[h & 15]);
}

// Bit k of a corner index is its offset along axis k.
constexpr uint32_t Offset(int corner, int axis) { return uint32_t(corner >> axis) & 1; }

// The corner offsets of a 4-cube as lanes, in the order of the corner index.
struct alignas(16) CornerTable {
  float o[16][4];
  constexpr CornerTable() : o{} {
    for (int c = 0; c < 16; ++c)
      for (int k = 0; k < 4; ++k) o[c][k] = float(Offset(c, k));
  }
};
constexpr CornerTable kCorners;

// Each corner's gradient times the offset from that corner to the point, one component a lane;
// the products are interpolated along x, y, z and w in turn with the faded fractions, and since
// the interpolation is linear the lanes are added only at the end to give the dot products'
// interpolation. Lanes beyond N hold zero fractions and offsets.
template <int N, class CornerHash>
float GradientNoise(const LatticeCoord (&axes)[N], CornerHash corner_hash) {
  constexpr int kCount = 1 << N;
  alignas(16) float frac[4] = {};
  for (int k = 0; k < N; ++k) frac[k] = axes[k].frac;
  const FloatSIMD f = FloatSIMD::load(frac);
  FloatSIMD v[kCount];
  for (int c = 0; c < kCount; ++c) v[c] = Gradient<N>(corner_hash(c)) * (f - FloatSIMD::load(kCorners.o[c]));
  int count = kCount;
  for (int k = 0; k < N; ++k) {
    const FloatSIMD s(Fade(frac[k]));
    count >>= 1;
    for (int c = 0; c < count; ++c) v[c] = v[2 * c] + s * (v[2 * c + 1] - v[2 * c]);
  }
  return (v[0][0] + v[0][1]) + (v[0][2] + v[0][3]);
}

// The permutation chain P(P(P(X + ox) + Y + oy) + Z + oz)... over the low eight bits of the
// cells; two dimensions are the three-dimensional chain at Z = 0.
template <int N>
float PlainPerlin(const LatticeCoord (&axes)[N]) {
  uint32_t x[N];
  for (int k = 0; k < N; ++k) x[k] = axes[k].cell & 255;
  return GradientNoise<N>(axes, [&](int c) {
    uint32_t h = kPerlinPerm[x[0] + Offset(c, 0)];
    for (int k = 1; k < N; ++k) h = kPerlinPerm[((h + x[k]) & 255) + Offset(c, k)];
    if constexpr (N == 2) h = kPerlinPerm[h];
    return h;
  });
}

// The remainder of a cell modulo the period, in [0, period).
uint32_t Wrap(int64_t cell, int period) {
  int64_t r = cell % period;
  return uint32_t(r < 0 ? r + period : r);
}

// lookup3's hashword of the wrapped corner, with 13 as its seed.
template <int N>
uint32_t HashWords(const uint32_t (&k)[N]) {
  uint32_t a = 0xdeadbeefu + 4u * N + 13u, b = a, c = a;
  a += k[0];
  b += k[1];
  if constexpr (N >= 3) c += k[2];
  if constexpr (N == 4) {
    Lookup3Mix(a, b, c);
    a += k[3];
  }
  Lookup3Final(a, b, c);
  return c;
}

template <int N>
float PeriodicPerlin(const LatticeCoord (&axes)[N], const int (&periods)[N]) {
  uint32_t wrapped[N][2];
  for (int k = 0; k < N; ++k) {
    int period = periods[k] < 1 ? 1 : periods[k];
    int64_t cell = int32_t(axes[k].cell);
    wrapped[k][0] = Wrap(cell, period);
    wrapped[k][1] = Wrap(cell + 1, period);
  }
  return GradientNoise<N>(axes, [&](int c) {
    uint32_t words[N];
    for (int k = 0; k < N; ++k) words[k] = wrapped[k][Offset(c, k)];
    return HashWords<N>(words);
  });
}

}  // namespace
}  // namespace kivrel

using kivrel::LatticeCell;

KI_API float KiPerlin2(KtPoint2 p) {
  const kivrel::LatticeCoord axes[] = {LatticeCell(p.x), LatticeCell(p.y)};
  return kivrel::PlainPerlin<2>(axes);
}

KI_API float KiPerlin3(KtPoint p) {
  const kivrel::LatticeCoord axes[] = {LatticeCell(p.x), LatticeCell(p.y), LatticeCell(p.z)};
  return kivrel::PlainPerlin<3>(axes);
}

KI_API float KiPerlin4(KtPoint p, float t) {
  const kivrel::LatticeCoord axes[] = {LatticeCell(p.x), LatticeCell(p.y), LatticeCell(p.z), LatticeCell(t)};
  return kivrel::PlainPerlin<4>(axes);
}

KI_API float KiPeriodicPerlin2(KtPoint2 p, int px, int py) {
  const kivrel::LatticeCoord axes[] = {LatticeCell(p.x), LatticeCell(p.y)};
  return kivrel::PeriodicPerlin<2>(axes, {px, py});
}

KI_API float KiPeriodicPerlin3(KtPoint p, int px, int py, int pz) {
  const kivrel::LatticeCoord axes[] = {LatticeCell(p.x), LatticeCell(p.y), LatticeCell(p.z)};
  return kivrel::PeriodicPerlin<3>(axes, {px, py, pz});
}

KI_API float KiPeriodicPerlin4(KtPoint p, float t, int px, int py, int pz, int pt) {
  const kivrel::LatticeCoord axes[] = {LatticeCell(p.x), LatticeCell(p.y), LatticeCell(p.z), LatticeCell(t)};
  return kivrel::PeriodicPerlin<4>(axes, {px, py, pz, pt});
}
