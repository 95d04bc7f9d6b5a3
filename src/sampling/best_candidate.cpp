// Best-candidate points on the unit torus. Each new point is the farthest of ten hashed
// candidates from those already placed; the nearest placed point to a candidate is found in a
// grid of cells searched ring by ring, which gives exactly the distance a search of every
// point gives, in time close to linear in the count instead of quadratic.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/crash.h"
#include "sampling/hashes.h"
#include "sampling/patterns.h"

namespace kivrel {
namespace {

constexpr uint32_t kCandidates = 10;
constexpr uint32_t kStopCheckPoints = 64;
constexpr uint32_t kNone = UINT32_MAX;
// Bounds the rounding of a coordinate difference of points in [0, 1) and their wrapped copies.
constexpr float kRounding = 2e-6f;

// The squared distance on the torus from c to q, by the nearest of q's nine wrapped copies;
// at most `best`.
float TorusDistance(KtPoint2 c, KtPoint2 q, float best) {
  for (int sy = -1; sy <= 1; ++sy)
    for (int sx = -1; sx <= 1; ++sx) {
      const float dx = c.x - (q.x + float(sx)), dy = c.y - (q.y + float(sy));
      const float d = dx * dx + dy * dy;
      if (d < best) best = d;
    }
  return best;
}

// The placed points, chained per cell of a side x side grid over the unit square.
class TorusGrid {
 public:
  TorusGrid(std::span<const KtPoint2> points, uint32_t side)
      : points_(points),
        side_(side),
        heads_(TrackedArray<uint32_t>::Allocate(uint64_t(side) * side)),
        next_(TrackedArray<uint32_t>::Allocate(points.size())) {
    if (!ready()) return;
    std::fill_n(heads_.data(), heads_.size(), kNone);
  }

  bool ready() const { return !heads_.empty() && next_.size() == points_.size(); }

  void add(uint32_t i) {
    const uint32_t cell = row(points_[i].y) * side_ + column(points_[i].x);
    next_[i] = heads_[cell];
    heads_[cell] = i;
  }

  // The smallest squared torus distance from c to a placed point, at most 2. Before ring r is
  // searched, every point not yet seen lies r - 1 cell widths away or more; once the best
  // distance is below that, less the rounding of the differences, no unseen point can beat it.
  float nearest(KtPoint2 c) const {
    const int cx = int(column(c.x)), cy = int(row(c.y)), side = int(side_);
    const float cell = 1.0f / float(side_);
    float best = 2.0f;
    for (int r = 0; r <= side / 2; ++r) {
      const float reach = float(r - 1) * cell - kRounding;
      if (reach > 0 && best < reach * reach * (1 - kRounding)) break;
      for (int j = -r; j <= r; ++j) {
        const int step = (j == -r || j == r || r == 0) ? 1 : 2 * r;
        for (int i = -r; i <= r; i += step) best = scanCell(c, Wrap(cx + i, side), Wrap(cy + j, side), best);
      }
    }
    return best;
  }

 private:
  static int Wrap(int k, int side) { return ((k % side) + side) % side; }
  uint32_t column(float x) const { return std::min(uint32_t(x * float(side_)), side_ - 1); }
  uint32_t row(float y) const { return column(y); }

  float scanCell(KtPoint2 c, int x, int y, float best) const {
    for (uint32_t i = heads_[uint32_t(y) * side_ + uint32_t(x)]; i != kNone; i = next_[i])
      best = TorusDistance(c, points_[i], best);
    return best;
  }

  std::span<const KtPoint2> points_;
  uint32_t side_;
  TrackedArray<uint32_t> heads_;
  TrackedArray<uint32_t> next_;
};

// Without the grid's memory: every placed point is searched.
float NearestByScan(KtPoint2 c, std::span<const KtPoint2> placed) {
  float best = 2.0f;
  for (const KtPoint2& q : placed) best = TorusDistance(c, q, best);
  return best;
}

}  // namespace

void PoissonBestCandidate2D(uint32_t seed, std::span<KtPoint2> points, uint32_t aa_seed) {
  if (points.empty()) return;
  const auto H = [&](uint32_t k) { return HashToFloat(HashInts3(aa_seed, k, seed)); };
  // About one point a cell once all are placed.
  const auto side = uint32_t(std::max(1.0, std::floor(std::sqrt(double(points.size())))));
  TorusGrid grid(points, side);
  points[0] = {H(0), H(1)};
  if (grid.ready()) grid.add(0);
  for (uint32_t m = 1; m < points.size(); ++m) {
    // A scene may ask for more points than a render would wait for: a stop ends the walk, and
    // the pattern cut short stays defined.
    if (m % kStopCheckPoints == 0 && RenderStopping()) {
      std::fill(points.begin() + m, points.end(), points[0]);
      return;
    }
    KtPoint2 winner{};
    float winner_score = -1.0f;
    for (uint32_t c = 0; c < kCandidates; ++c) {
      const uint32_t q = kCandidates * (m - 1) + c;
      const KtPoint2 candidate{H(2 * q + 2), H(2 * q + 3)};
      // While fewer points are placed than the grid is wide, the ring search of a nearly empty
      // grid would visit far more cells than a scan visits points; both give the same distance.
      const float score =
          grid.ready() && m >= side ? grid.nearest(candidate) : NearestByScan(candidate, points.first(m));
      if (score > winner_score) winner = candidate, winner_score = score;
    }
    points[m] = winner;
    if (grid.ready()) grid.add(m);
  }
}

}  // namespace kivrel
