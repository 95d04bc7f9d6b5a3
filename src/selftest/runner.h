// The self-test runner behind KiTest: suites of test functions, the assertion reporters that
// count and print, and the hooks that give every test a session of its own.
#pragma once

#include <cstdint>

namespace kivrel::selftest {

using TestFunction = void (*)();
using HookFunction = void (*)();

constexpr int kMaxTestsPerSuite = 25;

struct TestSuite {
  uint32_t ntests;
  TestFunction tests[kMaxTestsPerSuite];
  HookFunction setup;
  HookFunction teardown;
};

// A new record with no tests and the default hooks, or null (after a message) when memory ran out.
TestSuite* CreateTestSuite();
void AddTest(TestSuite* suite, TestFunction test);
// Prints the suite's progress dot and runs every test between its hooks. A null record, one
// that could not be made, is skipped and counted as a failure.
void RunTestSuite(TestSuite* suite);

// The number of suites that KiTest runs, one progress dot each.
int SuiteCount();

// The closing line of a run: the assertion count and the seconds when nothing failed, else the
// number of failures.
void PrintSummary(uint64_t elapsed_micros);

// Assertions made and failed since the library was loaded; KiTest never resets them.
extern int32_t AssertionCount;
extern int32_t FailureCount;

void AssertTrue(int condition, const char* file, const char* function, const char* expression);
void AssertFalse(int condition, const char* file, const char* function, const char* expression);
void AssertNull(const void* pointer, const char* file, const char* function, const char* expression);
void AssertNotNull(const void* pointer, const char* file, const char* function, const char* expression);
void AssertIntEquals(int32_t expected, int32_t actual, const char* file, const char* function,
                     const char* expected_text, const char* actual_text);
void AssertFltEquals(const char* file, const char* function, const char* expected_text,
                     const char* actual_text, float expected, float actual, float tolerance);
void AssertDblEquals(const char* file, const char* function, const char* expected_text,
                     const char* actual_text, double expected, double actual, double tolerance);
void AssertPtrEquals(const void* expected, const void* actual, const char* file, const char* function,
                     const char* expected_text, const char* actual_text);
void AssertStrEquals(const char* expected, const char* actual, const char* file, const char* function,
                     const char* expected_text, const char* actual_text);

void DefaultSetUp();
void DefaultTearDown();
void EmptySetUp();
void EmptyTearDown();

}  // namespace kivrel::selftest

// An assertion settled when the library is built: the compiler checks it, and it still counts
// once when its test runs, so that the printed totals are the same on every build.
#define KI_ASSERT_SETTLED(c)              \
  do {                                    \
    static_assert(c, #c);                 \
    ++::kivrel::selftest::AssertionCount; \
  } while (0)

// Defines the test `name`, whose reports carry the function text "void name()" as a free
// function's pretty name reads, in whatever namespace the test lives. The body sees that text
// as `ki_function`; a file whose checks use it defines KI_TEST_FUNCTION as ki_function before
// it includes this header, and helpers that check on a test's behalf take it as an argument.
#define KI_SELFTEST(name)                           \
  void name##Checks(const char* ki_function);       \
  void name() { name##Checks("void " #name "()"); } \
  void name##Checks(const char* ki_function)

// The reporters with the test's own source text. Every report names the file "?"; the function
// text is the test's pretty name, or KI_TEST_FUNCTION where a test defines its own (templates).
#ifndef KI_TEST_FUNCTION
#define KI_TEST_FUNCTION __PRETTY_FUNCTION__
#endif
#define KI_ASSERT_TRUE(c) ::kivrel::selftest::AssertTrue((c), "?", KI_TEST_FUNCTION, #c)
#define KI_ASSERT_FALSE(c) ::kivrel::selftest::AssertFalse((c), "?", KI_TEST_FUNCTION, #c)
#define KI_ASSERT_NULL(p) ::kivrel::selftest::AssertNull((p), "?", KI_TEST_FUNCTION, #p)
#define KI_ASSERT_NOT_NULL(p) ::kivrel::selftest::AssertNotNull((p), "?", KI_TEST_FUNCTION, #p)
#define KI_ASSERT_INT_EQUALS(e, a) \
  ::kivrel::selftest::AssertIntEquals((e), (a), "?", KI_TEST_FUNCTION, #e, #a)
#define KI_ASSERT_FLT_EQUALS(e, a, tol) \
  ::kivrel::selftest::AssertFltEquals("?", KI_TEST_FUNCTION, #e, #a, (e), (a), (tol))
#define KI_ASSERT_DBL_EQUALS(e, a, tol) \
  ::kivrel::selftest::AssertDblEquals("?", KI_TEST_FUNCTION, #e, #a, (e), (a), (tol))
#define KI_ASSERT_PTR_EQUALS(e, a) \
  ::kivrel::selftest::AssertPtrEquals((e), (a), "?", KI_TEST_FUNCTION, #e, #a)
#define KI_ASSERT_STR_EQUALS(e, a) \
  ::kivrel::selftest::AssertStrEquals((e), (a), "?", KI_TEST_FUNCTION, #e, #a)

// The same reporters with the source text given apart from the checked value, for checks whose
// text names the figure as a host reads it while the suite reaches it another way.
#define KI_ASSERT_TRUE_AS(text, c) ::kivrel::selftest::AssertTrue((c), "?", KI_TEST_FUNCTION, text)
#define KI_ASSERT_FALSE_AS(text, c) ::kivrel::selftest::AssertFalse((c), "?", KI_TEST_FUNCTION, text)
#define KI_ASSERT_NULL_AS(text, p) ::kivrel::selftest::AssertNull((p), "?", KI_TEST_FUNCTION, text)
#define KI_ASSERT_NOT_NULL_AS(text, p) ::kivrel::selftest::AssertNotNull((p), "?", KI_TEST_FUNCTION, text)
#define KI_ASSERT_INT_EQUALS_AS(etext, atext, e, a) \
  ::kivrel::selftest::AssertIntEquals((e), (a), "?", KI_TEST_FUNCTION, etext, atext)
#define KI_ASSERT_FLT_EQUALS_AS(etext, atext, e, a, tol) \
  ::kivrel::selftest::AssertFltEquals("?", KI_TEST_FUNCTION, etext, atext, (e), (a), (tol))
#define KI_ASSERT_DBL_EQUALS_AS(etext, atext, e, a, tol) \
  ::kivrel::selftest::AssertDblEquals("?", KI_TEST_FUNCTION, etext, atext, (e), (a), (tol))
#define KI_ASSERT_PTR_EQUALS_AS(etext, atext, e, a) \
  ::kivrel::selftest::AssertPtrEquals((e), (a), "?", KI_TEST_FUNCTION, etext, atext)
#define KI_ASSERT_STR_EQUALS_AS(etext, atext, e, a) \
  ::kivrel::selftest::AssertStrEquals((e), (a), "?", KI_TEST_FUNCTION, etext, atext)
