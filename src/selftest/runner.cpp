// The suite runner and the assertion reporters. Everything goes to standard output through
// the C library, never through the log, which the default hooks silence.
#include "selftest/runner.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/session.h"

namespace kivrel::selftest {

int32_t AssertionCount = 0;
int32_t FailureCount = 0;

namespace {

const char* Text(const char* text) { return text ? text : "(null)"; }

// A report names only the file, not its directories, whichever separator they use.
const char* LastPathComponent(const char* path) {
  if (!path) return Text(path);
  const char* last = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\') last = c + 1;
  return last;
}

// The common head of every failure report; no reporter takes a line, so it is always 0.
void BeginFailure(const char* file, const char* function) {
  ++FailureCount;
  std::printf("\n%d) assert failed at %s:%d", FailureCount, LastPathComponent(file), 0);
  if (function) std::printf(" in function %s", function);
}

void PrintEquality(const char* expected_text, const char* actual_text) {
  std::printf("\n   %s == %s", Text(expected_text), Text(actual_text));
}

}  // namespace

TestSuite* CreateTestSuite() {
  auto* suite = static_cast<TestSuite*>(KiMalloc_func(sizeof(TestSuite), "?", 0, "?"));
  if (!suite) {
    std::printf("\nCannot allocate memory when creating test suite");
    return nullptr;
  }
  suite->ntests = 0;
  for (TestFunction& test : suite->tests) test = nullptr;
  suite->setup = DefaultSetUp;
  suite->teardown = DefaultTearDown;
  return suite;
}

void AddTest(TestSuite* suite, TestFunction test) {
  if (!suite) return;
  if (suite->ntests >= uint32_t(kMaxTestsPerSuite)) {
    std::printf("\nToo many test functions: %d", int(suite->ntests));
    return;
  }
  suite->tests[suite->ntests++] = test;
}

namespace {

// A test that throws (the containers' out-of-memory failure) is a failed test; the exception
// must not leave the library through KiTest.
void RunOneTest(TestFunction test) {
  try {
    test();
  } catch (const std::exception& e) {
    BeginFailure("?", nullptr);
    std::printf("\n   test ended by an exception: %s\n", e.what());
  } catch (...) {
    BeginFailure("?", nullptr);
    std::printf("\n   test ended by an exception\n");
  }
}

}  // namespace

void RunTestSuite(TestSuite* suite) {
  if (!suite) {
    ++FailureCount;
    return;
  }
  const HookFunction setup = suite->setup;
  const HookFunction teardown = suite->teardown;
  std::printf(".");
  std::fflush(stdout);
  for (TestFunction test : suite->tests) {
    if (!test) break;
    if (setup) setup();
    RunOneTest(test);
    if (teardown) teardown();
  }
}

void AssertTrue(int condition, const char* file, const char* function, const char* expression) {
  ++AssertionCount;
  if (condition) return;
  BeginFailure(file, function);
  std::printf("\n   %s\n", Text(expression));
}

void AssertFalse(int condition, const char* file, const char* function, const char* expression) {
  ++AssertionCount;
  if (!condition) return;
  BeginFailure(file, function);
  std::printf("\n   %s", Text(expression));
  std::printf("\n   expected: <false> but was: <true>\n");
}

void AssertNull(const void* pointer, const char* file, const char* function, const char* expression) {
  ++AssertionCount;
  if (!pointer) return;
  BeginFailure(file, function);
  std::printf("\n   %s == NULL\n", Text(expression));
}

void AssertNotNull(const void* pointer, const char* file, const char* function, const char* expression) {
  ++AssertionCount;
  if (pointer) return;
  BeginFailure(file, function);
  std::printf("\n   %s not NULL\n", Text(expression));
}

void AssertIntEquals(int32_t expected, int32_t actual, const char* file, const char* function,
                     const char* expected_text, const char* actual_text) {
  ++AssertionCount;
  if (expected == actual) return;
  BeginFailure(file, function);
  PrintEquality(expected_text, actual_text);
  std::printf("\n   expected: <%d> but was: <%d>\n", expected, actual);
}

// The tolerance is absolute, and a difference that is not a number (a NaN, or two infinities
// of one sign) fails whatever the tolerance.
void AssertFltEquals(const char* file, const char* function, const char* expected_text,
                     const char* actual_text, float expected, float actual, float tolerance) {
  ++AssertionCount;
  if (tolerance >= std::fabs(expected - actual)) return;
  BeginFailure(file, function);
  PrintEquality(expected_text, actual_text);
  std::printf("\n   expected: <%.9g> but was: <%.9g>\n", double(expected), double(actual));
}

void AssertDblEquals(const char* file, const char* function, const char* expected_text,
                     const char* actual_text, double expected, double actual, double tolerance) {
  ++AssertionCount;
  if (tolerance >= std::fabs(expected - actual)) return;
  BeginFailure(file, function);
  PrintEquality(expected_text, actual_text);
  std::printf("\n   expected: <%.17g> but was: <%.17g>\n", expected, actual);
}

void AssertPtrEquals(const void* expected, const void* actual, const char* file, const char* function,
                     const char* expected_text, const char* actual_text) {
  ++AssertionCount;
  if (expected == actual) return;
  BeginFailure(file, function);
  PrintEquality(expected_text, actual_text);
  std::printf("\n   expected pointer:<%p> but was:<%p>\n", expected, actual);
}

void AssertStrEquals(const char* expected, const char* actual, const char* file, const char* function,
                     const char* expected_text, const char* actual_text) {
  ++AssertionCount;
  if (expected == actual || (expected && actual && std::strcmp(expected, actual) == 0)) return;
  BeginFailure(file, function);
  std::printf("\n   %s equals %s", Text(expected_text), Text(actual_text));
  std::printf("\n   expected string:<%s> but was:<%s>\n", Text(expected), Text(actual));
}

void PrintSummary(uint64_t elapsed_micros) {
  if (FailureCount == 0)
    std::printf(" OK (%d tests in %0.3f secs)\n", AssertionCount, double(float(elapsed_micros) / 1000000.0f));
  else if (FailureCount == 1)
    std::printf("\nThere was 1 failure!\n");
  else
    std::printf("\nThere were %d failures!\n", FailureCount);
}

// Every test gets a session of its own, whose messages go nowhere: without a callback the
// log writes nothing, so the report stays the only output.
void DefaultSetUp() {
  KiBegin();
  KiMsgSetCallback(nullptr);
}

void DefaultTearDown() { KiEnd(); }

void EmptySetUp() {}
void EmptyTearDown() {}

}  // namespace kivrel::selftest
