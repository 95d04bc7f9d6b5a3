// The math suites of the self-tests pass and add exactly the assertions that the printed
// totals rely on (checks settled at build time included).
#include <gtest/gtest.h>

#include "ki/memory.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

const struct {
  const char* name;
  void (*add)(TestSuite*);
  int32_t assertions;
} kSuites[] = {
    {"float", AddFloatTests, 8 + 16 + 9458709 + 10 + 8},
    {"simd", AddSIMDTests, 97 + 44 + 8 + 8},
    {"bbox", AddBBoxTests, 5 + 5 + 15 + 24 + 6 + 4 + 9 + 14},
    {"matrix", AddMatrixTests, 8 + 1 + 8 + 160},
};

TEST(MathSuites, PassWithTheirAssertionCounts) {
  for (const auto& s : kSuites) {
    TestSuite* suite = CreateTestSuite();
    ASSERT_NE(suite, nullptr);
    s.add(suite);
    int32_t assertions = AssertionCount, failures = FailureCount;
    RunTestSuite(suite);
    EXPECT_EQ(AssertionCount - assertions, s.assertions) << s.name;
    EXPECT_EQ(FailureCount - failures, 0) << s.name;
    KiFree_func(suite);
  }
}

}  // namespace
}  // namespace kivrel::selftest
