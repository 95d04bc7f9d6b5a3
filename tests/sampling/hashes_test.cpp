// The hashes and the permutation against values computed by hand from their definition.
#include "sampling/hashes.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivrel {
namespace {

TEST(Hashes, KnownValues) {
  EXPECT_EQ(HashInts3(0, 0, 0), 0xb003370eu);
  EXPECT_EQ(HashInts3(1, 2, 3), 0x1e1128c6u);
  EXPECT_EQ(HashInts6(1, 2, 3, 4, 5, 6), 0xbf1a3c5fu);
  // The second round and the other initial value make the six-word hash another function.
  EXPECT_NE(HashInts6(0, 0, 0, 0, 0, 0), HashInts3(0, 0, 0));
}

TEST(Hashes, CmjPermuteKnownSequence) {
  const uint32_t expected[] = {1, 4, 2, 3, 6, 5, 0};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(CmjPermute(i, 7, 12345), expected[i]) << i;
}

TEST(Hashes, CmjPermuteIsAPermutation) {
  // 0xFFFFFFFD is a seed for which a 32-bit final add would wrap and repeat values.
  const uint32_t kSeeds[] = {0, 1, 12345, 0x9e3779b9u, 0xFFFFFFFDu, 0xFFFFFFFFu};
  for (uint32_t l : {1u, 2u, 7u, 16u, 1000u})
    for (uint32_t p : kSeeds) {
      std::vector<int> hits(l);
      for (uint32_t i = 0; i < l; ++i) {
        uint32_t v = CmjPermute(i, l, p);
        ASSERT_LT(v, l);
        ++hits[v];
      }
      for (uint32_t v = 0; v < l; ++v) EXPECT_EQ(hits[v], 1) << "l " << l << " p " << p << " value " << v;
    }
  EXPECT_EQ(CmjPermute(0, 1, 0xabcdef), 0u);
  EXPECT_EQ(CmjPermute(5, 0, 7), 0u);  // no elements: defined, not a division by zero
}

TEST(Hashes, FloatConversionStaysBelowOne) {
  EXPECT_LT(HashToFloat(0xffffffffu), 1.0f);
  EXPECT_EQ(HashToFloat(0), 0.0f);
  EXPECT_LT(LowHalfToFloat(0xffffffffu), 1.0f);
  EXPECT_LT(HighHalfToFloat(0xffffffffu), 1.0f);
  EXPECT_EQ(HighHalfToFloat(0x80000000u), 0.5f);
}

}  // namespace
}  // namespace kivrel
