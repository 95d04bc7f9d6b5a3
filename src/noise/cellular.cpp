// Cellular noise: distances, vectors and identifiers of the nearest feature points of a
// random point set that is generated per unit cube from hashes of the cube, so that nothing
// is stored and every lookup of a point gives the same answer.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ki/noise.h"
#include "noise/lattice.h"
#include "sampling/hashes.h"

namespace kivrel {
namespace {

// The scale that makes the mean distance to the nearest feature point about 1, and its inverse.
constexpr float kDensity = 0.39815f;
constexpr float kUnscale = 2.511616f;
constexpr int kMaxNearest = 5;
constexpr float kFarAway = 999999.9f;

// Poisson-distributed feature counts (mean about 2.6), indexed by the top byte of a cube hash.
constexpr uint8_t kFeatureCount[256] = {
    4, 3, 1, 1, 1, 2, 4, 2, 2, 2, 5, 1, 0, 2, 1, 2, 2, 0, 4, 3, 2, 1, 2, 1, 3, 2, 2, 4, 2, 2, 5, 1,
    2, 3, 2, 2, 2, 2, 2, 3, 2, 4, 2, 5, 3, 2, 2, 2, 5, 3, 3, 5, 2, 1, 3, 3, 4, 4, 2, 3, 0, 4, 2, 2,
    2, 1, 3, 2, 2, 2, 3, 3, 3, 1, 2, 0, 2, 1, 1, 2, 2, 2, 2, 5, 3, 2, 3, 2, 3, 2, 2, 1, 0, 2, 1, 1,
    2, 1, 2, 2, 1, 3, 4, 2, 2, 2, 5, 4, 2, 4, 2, 2, 5, 4, 3, 2, 2, 5, 4, 3, 3, 3, 5, 2, 2, 2, 2, 2,
    3, 1, 1, 4, 2, 1, 3, 3, 4, 3, 2, 4, 3, 3, 3, 4, 5, 1, 4, 2, 4, 3, 1, 2, 3, 5, 3, 2, 1, 3, 1, 3,
    3, 3, 2, 3, 1, 5, 5, 4, 2, 2, 4, 1, 3, 4, 1, 5, 3, 3, 5, 3, 4, 3, 2, 2, 1, 1, 1, 1, 1, 2, 4, 5,
    4, 5, 4, 2, 1, 5, 1, 1, 2, 3, 3, 3, 2, 5, 2, 3, 3, 2, 0, 2, 1, 1, 4, 2, 1, 3, 2, 1, 2, 2, 3, 2,
    5, 5, 3, 4, 5, 5, 2, 4, 4, 5, 3, 2, 2, 2, 1, 4, 2, 3, 3, 4, 2, 5, 4, 2, 4, 2, 2, 2, 4, 5, 3, 2};

// The nearest feature points found so far, nearest first. Slots that no point fills keep a
// far distance, a zero vector and identifier 0.
struct Nearest {
  int n;
  float dist2[kMaxNearest];
  KtVector vec[kMaxNearest];
  uint32_t id[kMaxNearest];

  explicit Nearest(int count) : n(count), vec{}, id{} { std::fill_n(dist2, kMaxNearest, kFarAway); }

  float bound() const { return dist2[n - 1]; }

  // A point as far as a stored one goes after it.
  void insert(float d, const KtVector& v, uint32_t identifier) {
    int slot = n - 1;
    for (; slot > 0 && dist2[slot - 1] > d; --slot) {
      dist2[slot] = dist2[slot - 1];
      vec[slot] = vec[slot - 1];
      id[slot] = id[slot - 1];
    }
    dist2[slot] = d;
    vec[slot] = v;
    id[slot] = identifier;
  }
};

uint32_t ChainHash(uint32_t x) { return HashInts3(x, 0, 0); }

// A hash as a float in (0, 1], the centre of its interval but for the rounding of the
// conversion, which takes the largest hashes to 1.
float UnitOpen(uint32_t h) { return (float(h) + 0.5f) * 0x1p-32f; }

// The feature points of cube (i, j, k), each compared with the nearest so far; s is the
// scaled lookup point.
void VisitCube(uint32_t i, uint32_t j, uint32_t k, const KtPoint& s, float jitter, Nearest& nearest) {
  uint32_t seed = HashInts3(702395077u * i, 915488749u * j, 2120969693u * k);
  const float ci = float(int32_t(i)), cj = float(int32_t(j)), ck = float(int32_t(k));
  for (int count = kFeatureCount[seed >> 24]; count > 0; --count) {
    uint32_t id = ChainHash(seed), hx = ChainHash(id), hy = ChainHash(hx), hz = ChainHash(hy);
    seed = hz;
    KtVector v = {UnitOpen(hx) * jitter + ci - s.x, UnitOpen(hy) * jitter + cj - s.y,
                  UnitOpen(hz) * jitter + ck - s.z};
    float d = (v.x * v.x + v.y * v.y) + v.z * v.z;
    if (d < nearest.bound()) nearest.insert(d, v, id);
  }
}

// The offset of a neighbour from the home cube.
struct Neighbour {
  int8_t dx, dy, dz;
};

// Faces, then edges, then corners, so that the nearer cubes shrink the bound first. The lower
// bound of a neighbour is the sum, over the axes on which it differs, of the squared distance
// to the face of the home cube that it lies beyond.
constexpr Neighbour kNeighbours[26] = {
    {-1, 0, 0},  {0, -1, 0},  {0, 0, -1}, {1, 0, 0},  {0, 1, 0},    {0, 0, 1},   {-1, -1, 0},
    {-1, 0, -1}, {0, -1, -1}, {1, 1, 0},  {1, 0, 1},  {0, 1, 1},    {-1, 1, 0},  {-1, 0, 1},
    {0, -1, 1},  {1, -1, 0},  {1, 0, -1}, {0, 1, -1}, {-1, -1, -1}, {-1, -1, 1}, {-1, 1, -1},
    {-1, 1, 1},  {1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}};

// The squared distances from the point to the lower and the upper face of its cube on an axis.
struct FaceDistances {
  float below, above;
  explicit FaceDistances(float f) : below(f * f), above((1.0f - f) * (1.0f - f)) {}
  float toward(int8_t d) const { return d < 0 ? below : d > 0 ? above : 0.0f; }
};

// Bounds of two and three axes add in the order x, y, z, as the listed sums do; an axis on
// which the neighbour does not differ adds nothing.
float LowerBound(const Neighbour& nb, const FaceDistances (&faces)[3]) {
  float bound = 0.0f;
  bool any = false;
  const int8_t d[3] = {nb.dx, nb.dy, nb.dz};
  for (int a = 0; a < 3; ++a) {
    if (d[a] == 0) continue;
    bound = any ? bound + faces[a].toward(d[a]) : faces[a].toward(d[a]);
    any = true;
  }
  return bound;
}

// One octave: the home cube of the scaled point, then every neighbour that may still hold a
// nearer point than the n-th found so far.
void SearchOctave(const KtPoint& q, float jitter, Nearest& nearest) {
  const KtPoint s = {kDensity * q.x, kDensity * q.y, kDensity * q.z};
  const LatticeCoord cx = LatticeCell(s.x), cy = LatticeCell(s.y), cz = LatticeCell(s.z);
  VisitCube(cx.cell, cy.cell, cz.cell, s, jitter, nearest);
  const FaceDistances faces[3] = {FaceDistances(cx.frac), FaceDistances(cy.frac), FaceDistances(cz.frac)};
  for (const Neighbour& nb : kNeighbours) {
    if (!(LowerBound(nb, faces) < nearest.bound())) continue;
    VisitCube(cx.cell + uint32_t(int32_t(nb.dx)), cy.cell + uint32_t(int32_t(nb.dy)),
              cz.cell + uint32_t(int32_t(nb.dz)), s, jitter, nearest);
  }
}

struct Outputs {
  float* F;
  KtVector* delta;
  uint32_t* ID;
};

// The octave's distances and vectors back in the caller's units, weighted by 1 / scale
// (unweighted when the scale is not positive).
void AddOctave(const Nearest& nearest, float scale, const Outputs& out) {
  const float weight = scale > 0.0f ? 1.0f / scale : 1.0f;
  for (int k = 0; k < nearest.n; ++k) {
    if (out.F) out.F[k] += std::sqrt(nearest.dist2[k]) * kUnscale * weight;
    if (out.delta) {
      const KtVector& v = nearest.vec[k];
      out.delta[k].x += v.x * kUnscale * weight;
      out.delta[k].y += v.y * kUnscale * weight;
      out.delta[k].z += v.z * kUnscale * weight;
    }
  }
}

void ClearOutputs(int n, const Outputs& out) {
  for (int k = 0; k < n; ++k) {
    if (out.F) out.F[k] = 0.0f;
    if (out.delta) out.delta[k] = KtVector{0.0f, 0.0f, 0.0f};
  }
}

}  // namespace
}  // namespace kivrel

KI_API void KiCellular(KtPoint p, int n, int octaves, float lacunarity, float jitter, float* F,
                       KtVector* delta, uint32_t* ID) {
  using namespace kivrel;
  if (n < 1) return;
  const Outputs out = {F, delta, ID};
  ClearOutputs(n, out);
  const int searched = std::min(n, kMaxNearest);
  KtPoint q = p;
  float scale = 1.0f;
  for (int octave = 0; octave < octaves; ++octave) {
    Nearest nearest(searched);
    SearchOctave(q, jitter, nearest);
    if (octave == 0 && ID) {
      std::copy_n(nearest.id, searched, ID);
      std::fill(ID + searched, ID + n, 0u);
    }
    AddOctave(nearest, scale, out);
    q = {q.x * lacunarity, q.y * lacunarity, q.z * lacunarity};
    scale *= lacunarity;
  }
}
