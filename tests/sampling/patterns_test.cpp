// The pattern builders and groupings against the stratification each one promises.
#include "sampling/patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "sampling/hashes.h"
#include "scene/log_capture.h"

namespace kivrel {
namespace {

constexpr uint32_t kAASeed = 1;

// The cell of c in a grid of `cells` per axis.
int Cell(float c, int cells) { return std::clamp(int(c * float(cells)), 0, cells - 1); }

// Code-13 coordinates are multiples of 1/N up to rounding, many of them on cell edges; their
// cell is taken from the nearest multiple.
int LatticeCell(float c, int N, int cells) { return int(std::lround(double(c) * N)) * cells / N; }

// True when every cell of a cols x rows grid holds exactly one point.
bool OnePerCell(std::span<const KtPoint2> pts, int cols, int rows, int lattice = 0) {
  std::vector<int> count(size_t(cols) * rows);
  for (const KtPoint2& p : pts) {
    int ix = lattice ? LatticeCell(p.x, lattice, cols) : Cell(p.x, cols);
    int iy = lattice ? LatticeCell(p.y, lattice, rows) : Cell(p.y, rows);
    ++count[size_t(iy) * cols + ix];
  }
  return std::all_of(count.begin(), count.end(), [](int c) { return c == 1; });
}

bool InUnitSquare(std::span<const KtPoint2> pts) {
  return std::all_of(pts.begin(), pts.end(),
                     [](const KtPoint2& p) { return p.x >= 0 && p.x < 1 && p.y >= 0 && p.y < 1; });
}

std::multiset<std::pair<float, float>> AsSet(std::span<const KtPoint2> pts) {
  std::multiset<std::pair<float, float>> s;
  for (const KtPoint2& p : pts) s.insert({p.x, p.y});
  return s;
}

TEST(Patterns, RegularIsTheGridOfCentresRowByRow) {
  PointArray p = BuildSamplePattern2D(7, 2, 0, kAASeed);
  ASSERT_EQ(p.size(), 4u);
  const KtPoint2 expected[] = {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].x, expected[i].x) << i;
    EXPECT_EQ(p[i].y, expected[i].y) << i;
  }
}

TEST(Patterns, StratifiedCodesFillTheirStrata) {
  for (int n : {1, 3, 4, 7}) {
    const int N = n * n;
    PointArray mj = BuildSamplePattern2D(79, n, 3, kAASeed);
    EXPECT_TRUE(InUnitSquare(mj.span()));
    EXPECT_TRUE(OnePerCell(mj.span(), n, n)) << "multi_jittered coarse grid, n " << n;
    EXPECT_TRUE(OnePerCell(mj.span(), N, 1)) << "multi_jittered fine columns, n " << n;
    EXPECT_TRUE(OnePerCell(mj.span(), 1, N)) << "multi_jittered fine rows, n " << n;

    PointArray jit = BuildSamplePattern2D(5, n, 2, kAASeed);
    EXPECT_TRUE(OnePerCell(jit.span(), n, n)) << "jittered, n " << n;

    PointArray rooks = BuildSamplePattern2D(5, n, 6, kAASeed);
    EXPECT_TRUE(OnePerCell(rooks.span(), N, 1)) << "nrooks columns, n " << n;
    EXPECT_TRUE(OnePerCell(rooks.span(), 1, N)) << "nrooks rows, n " << n;

    PointArray cmj = BuildSamplePattern2D(3, n, 13, kAASeed);
    EXPECT_TRUE(InUnitSquare(cmj.span()));
    if (n > 1) {  // a single point is a random one, off the lattice
      EXPECT_TRUE(OnePerCell(cmj.span(), 1, N, N)) << "code 13 fine rows, n " << n;
      EXPECT_TRUE(OnePerCell(cmj.span(), n, n, N)) << "code 13 coarse grid, n " << n;
    }
  }
}

TEST(Patterns, RandomAndBestCandidateStayInTheSquareAndSpread) {
  PointArray random = BuildSamplePattern2D(11, 8, 1, kAASeed);
  EXPECT_TRUE(InUnitSquare(random.span()));
  PointArray bc = BuildSamplePattern2D(11, 8, 4, kAASeed);
  ASSERT_EQ(bc.size(), 64u);
  EXPECT_TRUE(InUnitSquare(bc.span()));
  // Best candidates keep their distance: 64 points on the torus stay well apart (a random set
  // of 64 has its closest pair about 0.01 apart).
  float closest = 2;
  for (uint32_t i = 0; i < bc.size(); ++i)
    for (uint32_t j = 0; j < i; ++j) {
      float dx = std::fabs(bc[i].x - bc[j].x), dy = std::fabs(bc[i].y - bc[j].y);
      dx = std::min(dx, 1 - dx), dy = std::min(dy, 1 - dy);
      closest = std::min(closest, dx * dx + dy * dy);
    }
  EXPECT_GT(closest, 0.03f * 0.03f);
}

// Best candidates come in any count: a run of 45 begins with the square pattern of 9 and the
// run of 20, since each point depends only on those before it.
TEST(Patterns, BestCandidateTakesAnyCount) {
  std::vector<KtPoint2> run(45), twenty(20);
  PoissonBestCandidate2D(5, run, kAASeed);
  PoissonBestCandidate2D(5, twenty, kAASeed);
  EXPECT_TRUE(InUnitSquare(run));
  EXPECT_EQ(AsSet(std::span(run).first(20)), AsSet(twenty));
  PointArray square = BuildSamplePattern2D(5, 3, 4, kAASeed);
  EXPECT_EQ(AsSet(std::span(run).first(9)), AsSet(square.span()));
  EXPECT_EQ(AsSet(run).size(), 45u) << "no point repeats";
  std::vector<KtPoint2> other(45);
  PoissonBestCandidate2D(5, other, kAASeed + 1);
  EXPECT_NE(AsSet(run), AsSet(other)) << "the AA seed changes the pattern";
}

// The construction searched over every placed point, as the grid search must reproduce it.
std::vector<KtPoint2> BestCandidateByFullSearch(uint32_t seed, size_t count, uint32_t aa_seed) {
  const auto H = [&](uint32_t k) { return HashToFloat(HashInts3(aa_seed, k, seed)); };
  std::vector<KtPoint2> pts(count);
  pts[0] = {H(0), H(1)};
  for (uint32_t m = 1; m < count; ++m) {
    float winner_score = -1;
    for (uint32_t c = 0; c < 10; ++c) {
      const uint32_t q = 10 * (m - 1) + c;
      const KtPoint2 cand{H(2 * q + 2), H(2 * q + 3)};
      float score = 2;
      for (uint32_t k = 0; k < m; ++k)
        for (int sy = -1; sy <= 1; ++sy)
          for (int sx = -1; sx <= 1; ++sx) {
            const float dx = cand.x - (pts[k].x + float(sx)), dy = cand.y - (pts[k].y + float(sy));
            score = std::min(score, dx * dx + dy * dy);
          }
      if (score > winner_score) pts[m] = cand, winner_score = score;
    }
  }
  return pts;
}

TEST(Patterns, BestCandidateGridFindsWhatAFullSearchFinds) {
  for (size_t count : {1, 2, 7, 45, 400, 900})
    for (uint32_t seed : {5u, 0xdeadbeefu}) {
      std::vector<KtPoint2> fast(count);
      PoissonBestCandidate2D(seed, fast, kAASeed);
      const std::vector<KtPoint2> full = BestCandidateByFullSearch(seed, count, kAASeed);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(fast[i].x, full[i].x) << count << " points, seed " << seed << ", point " << i;
        ASSERT_EQ(fast[i].y, full[i].y) << count << " points, seed " << seed << ", point " << i;
      }
    }
}

TEST(Patterns, SchlickHasOnePointPerRowOverThePowerOfTwo) {
  PointArray p = BuildSamplePattern2D(9, 3, 7, kAASeed);  // N = 9, M = 16
  ASSERT_EQ(p.size(), 9u);
  std::set<int> columns;
  for (uint32_t j = 0; j < 9; ++j) {
    EXPECT_FLOAT_EQ(p[j].y, (j + 0.5f) / 9) << j;
    float column = p[j].x * 16 - 0.5f;
    EXPECT_EQ(column, float(int(column))) << "x is a cell centre of 16";
    columns.insert(int(column));
  }
  EXPECT_EQ(columns.size(), 9u);
  PointArray five = BuildSamplePattern2D(9, 1, 7, kAASeed);
  EXPECT_FLOAT_EQ(five[0].y, 0.5f);
}

class PatternMessages : public testing::LoggedTest {};

TEST_F(PatternMessages, UnsupportedCodesAreReportedAndGiveTheGrid) {
  PointArray p = BuildSamplePattern2D(1, 2, 5, kAASeed);
  EXPECT_EQ(Errors("unsupported 2D sample pattern: dithered (5)"), 1);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].x, 0.25f);
  BuildSamplePattern2D(1, 2, 9, kAASeed);
  EXPECT_EQ(Errors("unsupported 2D sample pattern: unnamed (9)"), 1);
}

TEST(Patterns, QuadtreeInterleaveDealsQuadrantsInTurn) {
  PointArray p = BuildSamplePattern2D(0, 4, 0, kAASeed);
  const auto before = AsSet(p.span());
  std::vector<KtPoint2> scratch(p.size());
  QuadtreeInterleave(0, 1, 0, 1, 21, p.span(), scratch.data(), kAASeed);
  EXPECT_EQ(AsSet(p.span()), before);
  auto quadrant = [](const KtPoint2& q) { return (q.x > 0.5f) + 2 * (q.y > 0.5f); };
  for (uint32_t run = 0; run < 16; run += 4) {
    std::set<int> seen;
    for (uint32_t k = run; k < run + 4; ++k) seen.insert(quadrant(p[k]));
    EXPECT_EQ(seen.size(), 4u) << "run " << run;
  }
}

// Checks a grouping of the (ab)^2 points of a code-13 set into G = a^2 groups of P = b^2:
// a permutation of the input, one point of each group in every a x a block, and, for b <= a,
// distinct fine rows within a row of blocks and distinct fine columns within a column.
void ExpectLatinGrouping(int a, int b) {
  const int G = a * a, P = b * b, W = a * b;
  PointArray p = BuildSamplePattern2D(17, W, 13, kAASeed);
  const auto before = AsSet(p.span());
  GroupByLatinSquares(23, G, P, p.span(), kAASeed);
  ASSERT_EQ(AsSet(p.span()), before);
  for (int g = 0; g < G; ++g) {
    std::set<int> blocks;
    std::set<std::pair<int, int>> row_in_block_row, column_in_block_column;
    for (int k = 0; k < P; ++k) {
      const KtPoint2& q = p[uint32_t(g * P + k)];
      const int ix = LatticeCell(q.x, W * W, W), iy = LatticeCell(q.y, W * W, W);
      blocks.insert((iy / a) * b + ix / a);
      row_in_block_row.insert({iy / a, iy % a});
      column_in_block_column.insert({ix / a, ix % a});
    }
    ASSERT_EQ(int(blocks.size()), P) << "group " << g << " misses a block (a " << a << ", b " << b << ")";
    if (b <= a) {
      ASSERT_EQ(int(row_in_block_row.size()), P) << "group " << g << " repeats a fine row";
      ASSERT_EQ(int(column_in_block_column.size()), P) << "group " << g << " repeats a fine column";
    }
  }
}

TEST(Patterns, LatinSquaresGroupEveryBlock) {
  const struct { int a, b; } kCases[] = {{2, 3}, {1, 4}, {4, 1}, {3, 3}, {5, 4}, {8, 8}};
  for (const auto& c : kCases) ExpectLatinGrouping(c.a, c.b);
}

// Latin rows of 20 columns are far beyond the reach of a random search; the bounded search
// with its completion must finish and still give Latin tables.
TEST(Patterns, LatinSquaresOfTwentyFinish) { ExpectLatinGrouping(20, 20); }

TEST(Patterns, ShuffleGroupingKeepsThePoints) {
  PointArray p = BuildSamplePattern2D(4, 6, 3, kAASeed);
  const auto before = AsSet(p.span());
  GroupPatternByStrata(8, 4, 9, 3, p.span(), kAASeed);
  EXPECT_EQ(AsSet(p.span()), before);
  PointArray s = BuildSamplePattern2D(4, 6, 7, kAASeed);
  const auto schlick = AsSet(s.span());
  GroupPatternByStrata(8, 4, 9, 7, s.span(), kAASeed);
  EXPECT_EQ(AsSet(s.span()), schlick);
}

}  // namespace
}  // namespace kivrel
