// The self-test runner: what its reporters print and count, how a suite runs its tests
// between the hooks, and the one-line report of a run in which everything holds.
#include "selftest/runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "ki/memory.h"
#include "ki/session.h"
#include "ki/test.h"
#include "ki/universe.h"
#include "ki/version.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// Runs f with stdout captured and fresh counters, and puts the counters back afterwards, so
// that the failures these tests provoke never reach a later KiTest.
struct Outcome {
  // What f wrote to stdout.
  std::string output;
  // Both counts cover f alone, as Capture sets the counters to zero before it runs f.
  int32_t assertions;
  int32_t failures;
};

Outcome Capture(const std::function<void()>& f) {
  const int32_t saved_assertions = AssertionCount, saved_failures = FailureCount;
  AssertionCount = 0;
  FailureCount = 0;
  // Text still buffered from before must be written out first, or it would land in the captured
  // output.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  // f has to return normally, as the statements after it end the capture and restore the counters.
  f();
  std::fflush(stdout);
  // The counters are read here, before the saved values overwrite them.
  Outcome outcome{testing::internal::GetCapturedStdout(), AssertionCount, FailureCount};
  AssertionCount = saved_assertions;
  FailureCount = saved_failures;
  return outcome;
}

// The number is 1 for each case because Capture resets the failure count that numbers the reports.
const char kHead[] = "\n1) assert failed at ?:0 in function void T()";

TEST(SelfTestReporters, FailuresPrintTheirReport) {
  // Only its address is used, as a pointer that is not null.
  int x = 0;
  // Reporters that compare values add a line with the expected and the actual one. Floats print
  // with 9 significant digits and doubles with 17, enough to tell neighbouring values apart, so
  // 0.1f shows as 0.100000001. Mind the argument order: the float and double reporters take file
  // and function first, the others take them after the values.
  const struct {
    std::function<void()> assertion;
    std::string report;
  } kCases[] = {
      {[] { AssertTrue(0, "?", "void T()", "a > b"); }, "\n   a > b\n"},
      {[] { AssertFalse(7, "?", "void T()", "f()"); }, "\n   f()\n   expected: <false> but was: <true>\n"},
      {[&] { AssertNull(&x, "?", "void T()", "p"); }, "\n   p == NULL\n"},
      {[] { AssertNotNull(nullptr, "?", "void T()", "p"); }, "\n   p not NULL\n"},
      {[] { AssertIntEquals(4096, 16384, "?", "void T()", "4096", "static_cast<int>(pagesize)"); },
       "\n   4096 == static_cast<int>(pagesize)\n   expected: <4096> but was: <16384>\n"},
      {[] { AssertFltEquals("?", "void T()", "1.0f", "v", 1.0f, 2.5f, 0.5f); },
       "\n   1.0f == v\n   expected: <1> but was: <2.5>\n"},
      {[] { AssertFltEquals("?", "void T()", "e", "v", 0.1f, 0.2f, 0.0f); },
       "\n   e == v\n   expected: <0.100000001> but was: <0.200000003>\n"},
      {[] { AssertDblEquals("?", "void T()", "e", "v", 0.1, 0.2, 0.0); },
       "\n   e == v\n   expected: <0.10000000000000001> but was: <0.20000000000000001>\n"},
      {[] { AssertPtrEquals(reinterpret_cast<void*>(0x10), nullptr, "?", "void T()", "e", "v"); },
       "\n   e == v\n   expected pointer:<0x10> but was:<(nil)>\n"},
      {[] { AssertStrEquals("a", nullptr, "?", "void T()", "\"a\"", "s"); },
       "\n   \"a\" equals s\n   expected string:<a> but was:<(null)>\n"},
      {[] { AssertStrEquals("ab", "abc", "?", "void T()", "e", "v"); },
       "\n   e equals v\n   expected string:<ab> but was:<abc>\n"},
  };
  for (const auto& c : kCases) {
    const Outcome outcome = Capture(c.assertion);
    EXPECT_EQ(outcome.output, kHead + c.report);
    EXPECT_EQ(outcome.assertions, 1);
    EXPECT_EQ(outcome.failures, 1);
  }
}

TEST(SelfTestReporters, ReportsNameOnlyTheFileAndAlwaysLineZero) {
  // The name starts after the last slash or backslash, whichever comes later: "a\b/c" gives c, and
  // "x/" leaves nothing.
  const struct {
    const char* file;
    const char* shown;
  } kCases[] = {{"src/a\\b", "b"}, {"?", "?"}, {"dir/sub/file.cpp", "file.cpp"}, {"a\\b/c", "c"}, {"x/", ""}};
  for (const auto& c : kCases) {
    // A null function name drops the " in function" part from the report.
    const Outcome outcome = Capture([&] { AssertTrue(0, c.file, nullptr, "e"); });
    EXPECT_EQ(outcome.output, std::string("\n1) assert failed at ") + c.shown + ":0\n   e\n") << c.file;
  }
}

TEST(SelfTestReporters, ToleranceRules) {
  const float inf = INFINITY, nan = NAN;
  // The tolerance itself still passes: 1 and 1.5 differ by exactly 0.5. Infinity minus infinity is
  // NaN, and a comparison with NaN is false, so equal infinities fail whatever the tolerance is.
  const struct {
    float expected, actual, tolerance;
    bool holds;
  } kFloatCases[] = {
      {2, 2, 0, true},        {1, 1.5f, 0.5f, true},  {1, 1.5f, 0.4999f, false}, {inf, inf, 1e30f, false},
      {-inf, -inf, 0, false}, {nan, nan, inf, false}, {1, nan, inf, false},
  };
  for (const auto& c : kFloatCases) {
    const Outcome outcome =
        Capture([&] { AssertFltEquals("?", "f", "e", "a", c.expected, c.actual, c.tolerance); });
    EXPECT_EQ(outcome.failures, c.holds ? 0 : 1) << c.expected << " " << c.actual << " " << c.tolerance;
    EXPECT_EQ(outcome.output.empty(), c.holds);
    // The same floats widened to double must give the same verdicts.
    const Outcome dbl =
        Capture([&] { AssertDblEquals("?", "f", "e", "a", c.expected, c.actual, c.tolerance); });
    EXPECT_EQ(dbl.failures, c.holds ? 0 : 1) << c.expected << " " << c.actual << " " << c.tolerance;
  }
}

TEST(SelfTestReporters, StringAndPointerRules) {
  // An array with its own address, so that the string check passes only if it compares the
  // characters and not the pointers.
  char copy[] = "same";
  // Two null strings count as equal, while null against a text fails on either side.
  EXPECT_EQ(Capture([] { AssertStrEquals(nullptr, nullptr, "?", "f", "e", "a"); }).failures, 0);
  EXPECT_EQ(Capture([&] { AssertStrEquals("same", copy, "?", "f", "e", "a"); }).failures, 0);
  EXPECT_EQ(Capture([] { AssertStrEquals(nullptr, "x", "?", "f", "e", "a"); }).failures, 1);
  EXPECT_EQ(Capture([] { AssertStrEquals("", nullptr, "?", "f", "e", "a"); }).failures, 1);
  EXPECT_EQ(Capture([&] { AssertPtrEquals(copy, copy, "?", "f", "e", "a"); }).failures, 0);
  EXPECT_EQ(Capture([] { AssertIntEquals(-1, -1, "?", "f", "e", "a"); }).failures, 0);
  // Null texts print as "(null)" rather than reaching printf.
  EXPECT_EQ(Capture([] { AssertTrue(0, nullptr, nullptr, nullptr); }).output,
            "\n1) assert failed at (null):0\n   (null)\n");
}

TEST(SelfTestReporters, FailuresAreNumberedInOrderAndPassesAreSilent) {
  // Passing checks raise the assertion count but take no number, so the fourth check is reported
  // as failure 2.
  const Outcome outcome = Capture([] {
    AssertTrue(1, "?", "void A()", "ok");
    AssertTrue(0, "?", "void A()", "first");
    AssertIntEquals(3, 3, "?", "void A()", "3", "n");
    AssertFalse(1, "?", "void B()", "second");
  });
  EXPECT_EQ(
      outcome.output,
      "\n1) assert failed at ?:0 in function void A()\n   first\n"
      "\n2) assert failed at ?:0 in function void B()\n   second\n   expected: <false> but was: <true>\n");
  EXPECT_EQ(outcome.assertions, 4);
  EXPECT_EQ(outcome.failures, 2);
}

TEST(SelfTestRunner, SummaryLines) {
  const struct {
    int32_t failures;
    const char* summary;
  } kCases[] = {{0, " OK (7 tests in 1.500 secs)\n"},
                {1, "\nThere was 1 failure!\n"},
                {2, "\nThere were 2 failures!\n"},
                {31, "\nThere were 31 failures!\n"}};
  for (const auto& c : kCases) {
    const Outcome outcome = Capture([&] {
      // The number before "tests" in the OK line is the assertion count, which is why 7 is set
      // here without running a test.
      AssertionCount = 7;
      FailureCount = c.failures;
      // The time is given in microseconds: 1500000 prints as 1.500 secs.
      PrintSummary(1500000);
    });
    EXPECT_EQ(outcome.output, c.summary);
  }
}

// The hooks and tests of one suite write their names here, so the order of calls shows.
std::string trace;
void TraceSetUp() { trace += "s"; }
void TraceTearDown() { trace += "t"; }
void First() { trace += "1"; }
void Second() { trace += "2"; }
// Leaves its mark before it throws, so the trace shows that the test was entered.
void Throws() {
  trace += "x";
  throw std::runtime_error("out of memory");
}
// Raises the counter directly, so the assertion count tells how many times it ran.
void Counted() { ++AssertionCount; }

TEST(SelfTestRunner, HooksRunAroundEveryTest) {
  TestSuite* suite = CreateTestSuite();
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->ntests, 0u);
  EXPECT_EQ(suite->setup, DefaultSetUp);
  EXPECT_EQ(suite->teardown, DefaultTearDown);
  // The slots have to start out null because a run takes the first null slot as its end.
  for (TestFunction test : suite->tests) EXPECT_EQ(test, nullptr);

  suite->setup = TraceSetUp;
  suite->teardown = TraceTearDown;
  AddTest(suite, First);
  AddTest(suite, Throws);
  AddTest(suite, Second);
  trace.clear();
  const Outcome outcome = Capture([&] { RunTestSuite(suite); });
  // Three groups of set-up, test and teardown; the middle one is the test that throws.
  EXPECT_EQ(trace, "s1tsxts2t");
  // A test that throws is one failure; its teardown and the later tests still run.
  EXPECT_EQ(outcome.failures, 1);
  // The dot for the suite comes before the report of a failure inside it.
  EXPECT_EQ(outcome.output.substr(0, 1), ".");
  EXPECT_NE(outcome.output.find("out of memory"), std::string::npos);

  // Null hooks are skipped, and the run stops at the first empty slot whatever ntests says.
  suite->setup = nullptr;
  suite->teardown = nullptr;
  // ntests still says 3, but only First runs: Second, in slot 2, lies behind the gap.
  suite->tests[1] = nullptr;
  trace.clear();
  EXPECT_EQ(Capture([&] { RunTestSuite(suite); }).output, ".");
  EXPECT_EQ(trace, "1");
  KiFree_func(suite);
}

TEST(SelfTestRunner, TheTwentySixthTestIsDroppedWithAMessage) {
  TestSuite* suite = CreateTestSuite();
  ASSERT_NE(suite, nullptr);
  suite->setup = EmptySetUp;
  suite->teardown = EmptyTearDown;
  Outcome outcome = Capture([&] {
    // One more than the record holds; the last call prints the message and leaves ntests at 25.
    for (int i = 0; i < 26; ++i) AddTest(suite, Counted);
  });
  EXPECT_EQ(outcome.output, "\nToo many test functions: 25");
  EXPECT_EQ(suite->ntests, 25u);
  // With all 25 slots taken there is no null slot to stop at, so the run must also end at the
  // capacity.
  outcome = Capture([&] { RunTestSuite(suite); });
  EXPECT_EQ(outcome.output, ".");
  EXPECT_EQ(outcome.assertions, 25);
  KiFree_func(suite);
}

TEST(SelfTestRunner, AMissingSuiteRecordIsSkippedAndCountsAsAFailure) {
  const Outcome outcome = Capture([] {
    AddTest(nullptr, First);
    RunTestSuite(nullptr);
  });
  // The two calls on a null suite print nothing, not even a dot, and add one failure between them.
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.failures, 1);
}

// The assertions that each suite of this library makes when everything holds, as the suites
// define them; a test that lost or gained a check changes the printed total.
TEST(SelfTestSuites, EachSuitePassesWithItsAssertionCount) {
  const struct {
    const char* name;
    void (*add_tests)(TestSuite*);
    int32_t assertions;
  } kCases[] = {
      {"static checks", AddStaticCheckTests, 17},
      {"list", AddListTests, 134},
      {"simple hash", AddSimpleHashTests, 4000},
      {"paths", AddPathsTests, 57},
      {"hash no del", AddHashNoDelTests, 16024},
      {"sync", AddSyncTests, 114},
      {"page size", AddPageSizeTests, 1},
      {"rgba", AddRGBATests, 11},
      {"format time", AddFormatTimeTests, 54},
      {"universe", AddUniverseTests, 24 + 12},
      {"enum", AddEnumTests, 17},
      {"options", AddOptionsTests, 20},
      {"param entry", AddParamEntryTests, 7 + 20},
      {"aov", AddAOVTests, 5 + 7},
  };
  for (const auto& c : kCases) {
    // Building the suite happens inside the capture too, so the single dot also shows that adding
    // the tests printed no message about too many functions.
    const Outcome outcome = Capture([&] {
      TestSuite* suite = CreateTestSuite();
      c.add_tests(suite);
      RunTestSuite(suite);
      KiFree_func(suite);
    });
    EXPECT_EQ(outcome.output, ".") << c.name;
    EXPECT_EQ(outcome.assertions, c.assertions) << c.name;
    EXPECT_EQ(outcome.failures, 0) << c.name;
  }
}

// The Array suite fills its record to the capacity, and the Session suite finds no session,
// leaves none and leaves the caller's affinity as it was.
TEST(SelfTestSuites, ArraySuiteFillsItsRecordAndSessionSuiteLeavesNoSession) {
  TestSuite* suite = CreateTestSuite();
  ASSERT_NE(suite, nullptr);
  Outcome outcome = Capture([&] { AddArrayTests(suite); });
  // No output means that no test was dropped, although the record is now full.
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(suite->ntests, 25u);
  EXPECT_EQ(Capture([&] { RunTestSuite(suite); }).failures, 0);
  KiFree_func(suite);

  cpu_set_t before, after;
  // Taken before the run, so that any affinity the session tests leave on this thread shows up in
  // the comparison at the end.
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
  suite = CreateTestSuite();
  ASSERT_NE(suite, nullptr);
  // The empty hooks make no assertions, so the count below belongs to the session tests alone.
  suite->setup = EmptySetUp;
  suite->teardown = EmptyTearDown;
  AddSessionTests(suite);
  outcome = Capture([&] { RunTestSuite(suite); });
  KiFree_func(suite);
  EXPECT_EQ(outcome.output, ".");
  EXPECT_EQ(outcome.assertions, 25 + 1);
  EXPECT_FALSE(KiUniverseIsActive());
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// A host that calls KiTest with its session open: the first checks fail, the tests end the
// host's session, and the run reports the two failures.
TEST(SelfTestRun, InsideAnOpenSessionTheSessionChecksFail) {
  // There is no matching end call here: the session tests inside KiTest close this session, which
  // the check below for an inactive universe confirms.
  KiBegin();
  bool passed = true;
  const Outcome outcome = Capture([&] { passed = KiTest(); });
  EXPECT_FALSE(passed);
  EXPECT_FALSE(KiUniverseIsActive());
  EXPECT_EQ(outcome.failures, 2) << outcome.output;
  const std::string& out = outcome.output;
  // Searched for rather than compared as a whole, because the run's opening text and dots surround
  // the reports.
  const size_t first = out.find(
      "\n1) assert failed at ?:0 in function void SessionTestBeginEnd()\n   "
      "KiUniverseIsActive()\n   expected: <false> but was: <true>\n");
  const size_t second = out.find(
      "\n2) assert failed at ?:0 in function void SessionTestBeginEnd()\n   "
      "KiUniverseGetOptions() == NULL\n");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  const std::string ending = "\nThere were 2 failures!\n";
  ASSERT_GE(out.size(), ending.size());
  // The summary must be the last thing printed, so the end of the output is compared.
  EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
}

TEST(SelfTestRun, AllPassingRunPrintsOneLine) {
  // Capture is not used here because it would zero the assertion count, and this test needs the
  // running total that the summary prints.
  const int32_t saved_failures = FailureCount;
  // Failures counted earlier must not reach this run's verdict or its summary line.
  FailureCount = 0;
  const int32_t before = AssertionCount;
  testing::internal::CaptureStdout();
  const bool passed = KiTest();
  const std::string output = testing::internal::GetCapturedStdout();
  // The counters are read right after the run, and the failure count is put back before the first
  // check can end the test.
  const int32_t after = AssertionCount;
  const int32_t failures = FailureCount;
  FailureCount = saved_failures;

  EXPECT_TRUE(passed) << output;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(SuiteCount(), 27);
  // "Running unit tests on Kivrel <version> ", one dot per suite, " OK (N tests in S.sss secs)".
  const std::string opening = std::string("Running unit tests on Kivrel ") +
                              KiGetVersion(nullptr, nullptr, nullptr, nullptr) + " " +
                              std::string(size_t(SuiteCount()), '.');
  ASSERT_EQ(output.substr(0, opening.size()), opening) << output;
  const std::string summary = output.substr(opening.size());
  // The starting values cannot pass for parsed ones: consumed stays 0 unless the text up to the
  // end of the format matches.
  int tests = -1, whole = -1, consumed = 0;
  // Room for the 7 digits that the format allows and the closing zero.
  char fraction[8] = "";
  // The %n entry stores how many characters were read and does not add to the result, so a full
  // match returns 3.
  ASSERT_EQ(std::sscanf(summary.c_str(), " OK (%d tests in %d.%7[0-9] secs)\n%n", &tests, &whole, fraction,
                        &consumed),
            3)
      << output;
  // A blank in a scanf format also matches no blank at all, so the exact opening is compared
  // separately.
  EXPECT_EQ(summary.substr(0, 5), " OK (");
  // Milliseconds keep their leading zeros, so the fraction has three digits whatever the time.
  EXPECT_EQ(std::string(fraction).size(), 3u) << output;
  EXPECT_EQ(size_t(consumed), summary.size()) << "nothing after the summary: " << output;
  // The newline in the format matches any run of white space, so this count is what makes sure
  // that there is exactly one.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(output.back(), '\n');
  // The total is the count since load, not of this run alone.
  EXPECT_EQ(tests, after);
  EXPECT_GT(after, before);
}

}  // namespace
}  // namespace kivrel::selftest
