// The encoding round trips of the Array suite, the packed index array suite and the UV and
// normal packing suite pass and add exactly the assertions that the printed totals rely on.
#include <gtest/gtest.h>

#include "ki/memory.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

const struct {
  const char* name;
  void (*add)(TestSuite*);
  int32_t tests;
  int32_t assertions;
} kSuites[] = {
    // Three per chunk plus one per byte: 512 bytes are 3 base64 chunks and 2 base85 chunks of
    // random words, or one chunk of runs.
    {"array encodings", AddArrayEncodingTests, 15,
     (521 + 126 + 15 + 6 + 4) + (518 + 126 + 15 + 6 + 4) + (515 + 126 + 15 + 6 + 4)},
    // 2 + 4 + ... + 2048 values for 1 to 11 bits, 3163 for each of 12 to 29 bits.
    {"packed arrays", AddPackedArrayTests, 1, 4094 + 18 * 3163},
    {"uv and normal packing", AddUVNormalPackingTests, 4, 1536 + 104 + 0 + 256},
};

TEST(ArraySuites, PassWithTheirAssertionCounts) {
  for (const auto& s : kSuites) {
    TestSuite* suite = CreateTestSuite();
    ASSERT_NE(suite, nullptr);
    s.add(suite);
    EXPECT_EQ(int32_t(suite->ntests), s.tests) << s.name;
    int32_t assertions = AssertionCount, failures = FailureCount;
    RunTestSuite(suite);
    EXPECT_EQ(AssertionCount - assertions, s.assertions) << s.name;
    EXPECT_EQ(FailureCount - failures, 0) << s.name;
    KiFree_func(suite);
  }
}

}  // namespace
}  // namespace kivrel::selftest
