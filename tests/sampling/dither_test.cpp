// The dither matrix and the stratum tables: permutations, stratification of one pixel's AA
// samples, progressive blocks and the pixels of the margin.
#include "sampling/dither.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "sampling/hashes.h"

namespace kivrel {
namespace {

TEST(Dither, MatrixIsAPermutationAndOrdered) {
  std::vector<int> seen(kDitherSize * kDitherSize);
  for (int i = 0; i < kDitherSize; ++i)
    for (int j = 0; j < kDitherSize; ++j) ++seen[DitherValue(i, j)];
  for (int v = 0; v < kDitherSize * kDitherSize; ++v) ASSERT_EQ(seen[size_t(v)], 1) << v;
  // Ordered dither: every 2 x 2 block holds four consecutive quarters of the range.
  std::set<int> quarters;
  // k / 2 and k % 2 walk the block at (10, 20). Multiplying by 4 before the integer division turns
  // a value into its quarter, 0 to 3: 5000 gives 20000 / 16384 = 1.
  for (int k = 0; k < 4; ++k) quarters.insert(DitherValue(10 + k / 2, 20 + k % 2) * 4 / 16384);
  EXPECT_EQ(quarters.size(), 4u);
}

TEST(Dither, EveryVariantIsAPermutation) {
  StratumTables tables;
  for (int n : {1, 2, 3, 5}) {
    tables.build(n);
    for (int v = 0; v < StratumTables::kVariants; ++v) {
      const uint16_t* strata = tables.variant(n, v);
      ASSERT_NE(strata, nullptr);
      // For n = 3 the entries must be 0 to 8, each once, so the nine samples of a pixel cannot
      // share a stratum.
      std::vector<int> seen(size_t(n * n));
      for (int k = 0; k < n * n; ++k) ++seen[strata[k]];
      for (int k = 0; k < n * n; ++k) ASSERT_EQ(seen[size_t(k)], 1) << "n " << n << " variant " << v;
    }
  }
  EXPECT_EQ(tables.variant(4, 0), nullptr) << "only the counts built have tables";
}

TEST(Dither, OneSamplePerPixelIsTheDitherValue) {
  StratumTables tables;
  tables.build(1);
  const uint32_t seed = 0x654123efu;
  const uint32_t h = HashInts3(seed, 155442927, 0);
  const int x = 5, y = 9;
  // The hash shifts the matrix by seed: its low 7 bits move x, the next 7 move y, and & 127 wraps
  // each sum to 0..127. One sample means one stratum, so the position inside the pixel must not
  // matter.
  const float expected = DitherValue(int((h & 127) + x) & 127, int(((h >> 7) & 127) + y) & 127) / 16384.0f;
  EXPECT_EQ(tables.ditheredPixelSample(x, y, seed, 1, 0.2f, 0.7f), expected);
  EXPECT_EQ(tables.ditheredPixelSample(x, y, seed, 1, 0.9f, 0.1f), expected);
}

TEST(Dither, AASamplesOfAPixelTakeDifferentStrata) {
  StratumTables tables;
  tables.build(1);
  tables.build(3);
  // Starts at -2 so that a negative pixel coordinate is covered too.
  for (int x = -2; x < 40; x += 7) {
    std::set<int> strata;
    for (int k = 0; k < 9; ++k) {
      // k runs over the cell centres of a 3 x 3 grid: k = 5 gives (2.5 / 3, 1.5 / 3), column 2 of
      // row 1.
      float v = tables.ditheredPixelSample(x, 3, 77, 9, (k % 3 + 0.5f) / 3, (k / 3 + 0.5f) / 3);
      ASSERT_TRUE(v >= 0 && v < 1) << v;
      strata.insert(int(v * 9));
    }
    EXPECT_EQ(strata.size(), 9u) << "pixel " << x;
  }
}

TEST(Dither, PositionsOnThePixelEdgeStayInTheLastCell) {
  StratumTables tables;
  tables.build(2);
  // 1.0 * 2 would be cell 2, past the last cell 1, so it must count as cell 1, where 0.9 * 2 = 1.8
  // falls.
  EXPECT_EQ(tables.ditheredPixelSample(4, 4, 3, 4, 1.0f, 1.0f),
            tables.ditheredPixelSample(4, 4, 3, 4, 0.9f, 0.9f));
  EXPECT_EQ(tables.ditheredPixelSample(4, 4, 3, 4, -0.0f, 1.0f),
            tables.ditheredPixelSample(4, 4, 3, 4, 0.1f, 0.9f));
}

TEST(Dither, ProgressiveBlocksShareOneValue) {
  StratumTables tables;
  // A negative count gives blocks whose side is a power of two: -2 gives 4, so x = 0 to 3 agree
  // and x = 4 starts the next block.
  tables.build(-2);
  EXPECT_EQ(tables.divisor(), 4);
  const float v = tables.ditheredPixelSample(0, 0, 5, 1, 0.5f, 0.5f);
  for (int x = 1; x < 4; ++x) EXPECT_EQ(tables.ditheredPixelSample(x, 0, 5, 1, 0.5f, 0.5f), v);
  EXPECT_NE(tables.ditheredPixelSample(4, 0, 5, 1, 0.5f, 0.5f), v);
  tables.build(-40);
  EXPECT_EQ(tables.divisor(), 1 << 15) << "the stride is clamped, not overflowed";
}

// Counts of 128 and more have tables too; their strata are 16-bit values.
TEST(Dither, LargeCountsHaveTables) {
  StratumTables tables;
  tables.build(130);
  const uint16_t* strata = tables.variant(130, 255);
  ASSERT_NE(strata, nullptr);
  std::vector<char> seen(130 * 130);
  for (int k = 0; k < 130 * 130; ++k) ++seen[strata[k]];
  for (char c : seen) ASSERT_EQ(c, 1);
  const float v = tables.ditheredPixelSample(-1, -1, 9, 130 * 130, 0.999f, 0.999f);
  EXPECT_TRUE(v >= 0 && v < 1);
  tables.clear();
  EXPECT_EQ(tables.variant(130, 0), nullptr);
  // Without its table a count keeps the dither value alone.
  EXPECT_LT(tables.ditheredPixelSample(0, 0, 9, 16, 0.5f, 0.5f), 1.0f);
}

// A build that a stopping render cuts short leaves no table behind, only the dither value.
TEST(Dither, AStoppedBuildLeavesNoTable) {
  RenderState stopping;
  stopping.abort_flag.store(1);
  // The swap makes the build see a render that is already stopping. The state is a local, so the
  // old pointer goes back right after the build and the runtime does not keep a dangling address.
  RenderState* const previous = std::exchange(TheRuntime().render, &stopping);
  StratumTables tables;
  tables.build(4);
  TheRuntime().render = previous;
  EXPECT_EQ(tables.variant(4, 0), nullptr);
  // 16 samples must give what 1 sample gives, which shows that no stratum is mixed in.
  EXPECT_EQ(tables.ditheredPixelSample(3, 5, 9, 16, 0.5f, 0.5f),
            tables.ditheredPixelSample(3, 5, 9, 1, 0.5f, 0.5f));
}

}  // namespace
}  // namespace kivrel
