// The reorderings that deal one pattern out to the AA samples of a pixel: by Latin squares
// for the sampler default, by a quadtree for the "schlick" points.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "sampling/hashes.h"
#include "sampling/patterns.h"

namespace kivrel {
namespace {

// Attempts of the random clash removal per row. A random search for a Latin row explodes as
// the rows fill up (for 16 columns about 1e8 swaps a pattern); after this many the row is
// completed by augmenting paths, which always succeeds.
constexpr int kMaxClashAttempts = 65536;

// b rows of a columns with values 0 .. a-1; the first min(a, b) rows form a Latin rectangle
// and later rows repeat them.
class LatinTable {
 public:
  LatinTable(int rows, int cols)
      : rows_(rows), cols_(cols), cells_(size_t(rows) * cols), used_(size_t(cols) * cols) {}

  int at(int row, int col) const { return cells_[size_t(row) * cols_ + col]; }

  void fill(uint32_t& p) {
    std::fill(used_.begin(), used_.end(), false);
    for (int j = 0; j < rows_; ++j) {
      if (j < cols_) {
        fillRow(j, p);
        for (int u = 0; u < cols_; ++u) used(u, row(j)[u]) = true;
      } else {
        std::copy_n(row(j % cols_), cols_, row(j));
      }
    }
  }

 private:
  int* row(int j) { return &cells_[size_t(j) * cols_]; }
  // Whether value v appears in column u of the rows filled so far.
  std::vector<bool>::reference used(int u, int v) { return used_[size_t(u) * cols_ + v]; }
  bool clashes(const int* r, int u) const { return used_[size_t(u) * cols_ + r[u]]; }

  void fillRow(int j, uint32_t& p) {
    const int a = cols_;
    int* r = row(j);
    p += 1;
    for (int u = 0; u < a; ++u) r[u] = int(CmjPermute(uint32_t(u), uint32_t(a), p));
    if (j == 0) return;
    int attempts = 0;
    for (int u = 0; u < a;) {
      if (!clashes(r, u)) {
        ++u;
        continue;
      }
      if (attempts == kMaxClashAttempts) return completeRow(r);
      const uint32_t h = HashInts3(p + 1, uint32_t(j), uint32_t(u));
      if (u == a - 1 || attempts > 4 * a * a) {
        std::swap(r[u], r[(uint64_t(h) * uint32_t(a)) >> 32]);
        u = 0;
      } else {
        std::swap(r[u], r[u + 1 + int((uint64_t(a - 1 - u) * h) >> 32)]);
      }
      p += 1;
      ++attempts;
    }
  }

  // Keeps the values that clash with no row above and finds the others by augmenting paths:
  // columns and values form a regular bipartite graph (each column misses exactly the j values
  // above it), which always has a perfect matching.
  void completeRow(int* r) {
    const int a = cols_;
    std::vector<int> owner(size_t(a), -1);  // the column of each value
    std::vector<char> matched(static_cast<size_t>(a)), seen(static_cast<size_t>(a));
    for (int u = 0; u < a; ++u)
      if (!clashes(r, u)) owner[size_t(r[u])] = u, matched[size_t(u)] = 1;
    for (int u = 0; u < a; ++u) {
      if (matched[size_t(u)]) continue;
      std::fill(seen.begin(), seen.end(), 0);
      augment(u, owner, seen);
    }
    for (int v = 0; v < a; ++v) r[owner[size_t(v)]] = v;
  }

  // Seats column u on a free value, moving the columns in its way along an alternating path.
  bool augment(int u, std::vector<int>& owner, std::vector<char>& seen) {
    for (int v = 0; v < cols_; ++v) {
      if (used_[size_t(u) * cols_ + v] || seen[size_t(v)]) continue;
      seen[size_t(v)] = 1;
      if (owner[size_t(v)] < 0 || augment(owner[size_t(v)], owner, seen)) {
        owner[size_t(v)] = u;
        return true;
      }
    }
    return false;
  }

  int rows_, cols_;
  std::vector<int> cells_;
  std::vector<bool> used_;
};

// The W x W grid of the points: a later point replaces an earlier one of its cell, and an
// empty cell gets its centre. A point's column is its rank in x divided by W, its row its rank
// in y: for a stratified set (every code-13 pattern) that is exactly the cell that int(x W)
// names in exact arithmetic, but rounding cannot move a point that lies on a cell edge (as
// every code-13 point with a zero sub-column offset does) into its neighbour's cell, which
// would lose it. Empty when the grid cannot be had (the allocator reports it) or a stop ended
// its making (the poll says so).
class PointGrid {
 public:
  PointGrid(std::span<const KtPoint2> points, int W, StopPoll& poll) : W_(W) {
    const uint64_t cells = uint64_t(W) * uint64_t(W);
    points_ = PointArray::Allocate(cells);
    auto filled = TrackedArray<uint8_t>::Allocate(cells);
    auto column = TrackedArray<uint32_t>::Allocate(cells), row = TrackedArray<uint32_t>::Allocate(cells);
    auto order = TrackedArray<uint32_t>::Allocate(cells), scratch = TrackedArray<uint32_t>::Allocate(cells);
    if (points_.empty() || filled.empty() || column.empty() || row.empty() || order.empty() ||
        scratch.empty() ||
        !RankCells(points, &KtPoint2::x, order.span(), scratch.span(), column.span(), poll) ||
        !RankCells(points, &KtPoint2::y, order.span(), scratch.span(), row.span(), poll)) {
      points_ = {};
      return;
    }
    std::fill_n(filled.data(), cells, uint8_t(0));
    for (uint32_t i = 0; i < points.size(); ++i) {
      const uint32_t k = index(int(column[i]), int(row[i]));
      points_[k] = points[i];
      filled[k] = 1;
    }
    for (int iy = 0; iy < W; ++iy)
      for (int ix = 0; ix < W; ++ix)
        if (!filled[index(ix, iy)]) points_[index(ix, iy)] = {(ix + 0.5f) / float(W), (iy + 0.5f) / float(W)};
  }

  bool empty() const { return points_.empty(); }
  const KtPoint2& at(int ix, int iy) const { return points_[index(ix, iy)]; }

 private:
  uint32_t index(int ix, int iy) const { return uint32_t(iy) * uint32_t(W_) + uint32_t(ix); }

  // The bits of f as a key whose unsigned order is the order of the floats, a negative zero
  // equal to zero.
  static uint32_t OrderedKey(float f) {
    const auto u = std::bit_cast<uint32_t>(f + 0.0f);
    return u & 0x80000000u ? ~u : u | 0x80000000u;
  }

  static constexpr int kDigitBits = 11, kDigits = 3;
  static constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;

  // cell[i] = (rank of point i by the coordinate, earlier points first among equals) / W: the
  // ranks of a stable radix sort of the keys, three passes that a stop can end (false then).
  // order and scratch are the passes' buffers; the last pass writes the cells directly.
  bool RankCells(std::span<const KtPoint2> points, float KtPoint2::*coord, std::span<uint32_t> order,
                 std::span<uint32_t> scratch, std::span<uint32_t> cell, StopPoll& poll) const {
    const auto n = uint32_t(points.size());
    std::array<std::array<uint32_t, kDigitMask + 1>, kDigits> start{};
    for (uint32_t i = 0; i < n; ++i) {
      if (poll.stopping(1)) return false;
      const uint32_t key = OrderedKey(points[i].*coord);
      for (int d = 0; d < kDigits; ++d) ++start[d][(key >> (d * kDigitBits)) & kDigitMask];
    }
    for (auto& counts : start)
      for (uint32_t b = 0, sum = 0; b <= kDigitMask; ++b) sum += std::exchange(counts[b], sum);
    std::span<uint32_t> from = order, to = scratch;
    for (int d = 0; d < kDigits; ++d) {
      for (uint32_t r = 0; r < n; ++r) {
        if (poll.stopping(1)) return false;
        const uint32_t i = d == 0 ? r : from[r];
        const uint32_t at = start[d][(OrderedKey(points[i].*coord) >> (d * kDigitBits)) & kDigitMask]++;
        if (d + 1 < kDigits)
          to[at] = i;
        else
          cell[i] = at / uint32_t(W_);
      }
      std::swap(from, to);
    }
    return true;
  }

  int W_;
  PointArray points_;
};

// The 24 orders of four quadrants, lexicographic.
constexpr std::array<std::array<uint8_t, 4>, 24> kQuadrantOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> orders{};
  std::array<uint8_t, 4> q{0, 1, 2, 3};
  for (auto& o : orders) {
    o = q;
    std::next_permutation(q.begin(), q.end());
  }
  return orders;
}();

}  // namespace

bool GroupByLatinSquares(uint32_t seed, int G, int P, std::span<KtPoint2> points, uint32_t aa_seed) {
  const int a = int(std::sqrt(double(G))), b = int(std::sqrt(double(P))), W = a * b;
  if (a < 1 || b < 1 || points.size() != size_t(W) * W) return true;
  StopPoll poll;
  const PointGrid grid(points, W, poll);
  if (grid.empty()) return !poll.stopped();

  uint32_t p = HashInts3(seed, uint32_t(b), uint32_t(a));
  LatinTable T0(b, a), T1(b, a);
  T0.fill(p);
  T1.fill(p);
  std::vector<uint32_t> S(size_t(a) * a);
  for (int k = 0; k < a * a; ++k) S[size_t(k)] = CmjPermute(uint32_t(k), uint32_t(G), p);

  for (int ix = 0; ix < W; ++ix) {
    if (poll.stopping(uint32_t(W))) return false;
    for (int iy = 0; iy < W; ++iy) {
      uint32_t g = S[size_t(T0.at(iy / a, ix % a)) * a + T1.at(ix / a, iy % a)];
      points[size_t(g) * P + size_t(iy / a) * b + ix / a] = grid.at(ix, iy);
    }
  }

  for (int g = 0; g < G; ++g) {
    if (poll.stopping(uint32_t(P))) return false;
    std::span<KtPoint2> group = points.subspan(size_t(g) * P, size_t(P));
    for (int i = P - 1; i >= 1; --i) {
      float u = HashToFloat(HashInts3(aa_seed ^ seed, uint32_t(i), uint32_t(g + 1023 * G)));
      std::swap(group[size_t(i)], group[size_t(float(i + 1) * u)]);
    }
  }
  return true;
}

namespace {

bool Interleave(float x0, float x1, float y0, float y1, uint32_t seed, std::span<KtPoint2> points,
                KtPoint2* scratch, uint32_t aa_seed, StopPoll& poll) {
  if (points.size() < 2) return true;
  if (poll.stopping(points.size())) return false;
  const float xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
  auto below = std::partition(points.begin(), points.end(), [ym](const KtPoint2& p) { return p.y <= ym; });
  auto left_low = std::partition(points.begin(), below, [xm](const KtPoint2& p) { return p.x <= xm; });
  auto left_high = std::partition(below, points.end(), [xm](const KtPoint2& p) { return p.x <= xm; });
  std::array<std::span<KtPoint2>, 4> q = {
      std::span<KtPoint2>(points.begin(), left_low), std::span<KtPoint2>(left_low, below),
      std::span<KtPoint2>(below, left_high), std::span<KtPoint2>(left_high, points.end())};
  const float bx[4][2] = {{x0, xm}, {xm, x1}, {x0, xm}, {xm, x1}};
  const float by[4][2] = {{y0, ym}, {y0, ym}, {ym, y1}, {ym, y1}};
  for (int k = 0; k < 4; ++k)
    if (!Interleave(bx[k][0], bx[k][1], by[k][0], by[k][1], seed, q[k],
                    scratch + (q[k].data() - points.data()), aa_seed, poll))
      return false;

  std::array<size_t, 4> taken{};
  const std::array<uint8_t, 4>* order = nullptr;
  uint32_t c = 0;
  for (size_t out = 0; out < points.size();) {
    if (c % 4 == 0) {
      uint32_t h =
          HashInts6(aa_seed, seed * 1000 + c, uint32_t(int(x0 * 100000.0f)), uint32_t(int(x1 * 1000000.0f)),
                    uint32_t(int(y0 * 1000000.0f)), uint32_t(int(y1 * 1000000.0f)));
      order = &kQuadrantOrders[h % 24];
    }
    const int k = (*order)[c % 4];
    ++c;
    if (taken[k] < q[k].size()) scratch[out++] = q[k][taken[k]++];
  }
  std::copy_n(scratch, points.size(), points.begin());
  return true;
}

}  // namespace

bool QuadtreeInterleave(float x0, float x1, float y0, float y1, uint32_t seed, std::span<KtPoint2> points,
                        KtPoint2* scratch, uint32_t aa_seed) {
  StopPoll poll;
  return Interleave(x0, x1, y0, y1, seed, points, scratch, aa_seed, poll);
}

}  // namespace kivrel
