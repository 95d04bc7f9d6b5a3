// The atomic integer operations in every width and signedness, the fence, and the page size.
// Each operation returns the value the variable held before it, which the checks pin.
#define KI_TEST_FUNCTION ki_function

#include <unistd.h>

#include "core/atomics.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// Runs the atomic add, subtract, compare-and-swap and swap on six integer types, from char to
// unsigned long long, plus a fence and a page size check. The two templates take the function text
// as ki_function, the name KI_TEST_FUNCTION expands to, and the All wrappers instantiate them, so
// six types run as one registered test. Each step starts from the values the previous one left, so
// the order of the checks matters.
template <typename T>
void SyncTestArithmetic(const char* ki_function) {
  T a = 1, b = 2, c = 10, d = 20;
  KI_ASSERT_TRUE(AtomicAdd(a, b) == 1);
  KI_ASSERT_TRUE(a == 3);
  KI_ASSERT_TRUE(AtomicAdd(a, -2) == 3);
  KI_ASSERT_TRUE(a == 1);
  KI_ASSERT_TRUE(AtomicSub(c, d) == 10);
  // The cast matters for narrow unsigned types: as unsigned char, 10 - 20 wraps to 246, which
  // would not equal a plain -10. Subtracting 246 from 20 then wraps to 30 below.
  KI_ASSERT_TRUE(c == T(-10));
  KI_ASSERT_TRUE(AtomicSub(d, c) == 20);
  KI_ASSERT_TRUE(d == 30);
}

template <typename T>
void SyncTestSwap(const char* ki_function) {
  T a = 1, b = 2, c = 10, d = 20;
  // The expected value 2 does not match 1, so nothing is stored; the returned 1 is how a caller
  // detects the failure.
  KI_ASSERT_TRUE(AtomicCompareAndSwap(a, 2, b) == 1);
  KI_ASSERT_TRUE(a == 1);
  KI_ASSERT_TRUE(AtomicCompareAndSwap(a, 1, b) == 1);
  KI_ASSERT_TRUE(a == 2);
  KI_ASSERT_TRUE(AtomicCompareAndSwap(b, 2, -1) == 2);
  KI_ASSERT_TRUE(b == T(-1));
  KI_ASSERT_TRUE(AtomicSwap(c, d) == 10);
  KI_ASSERT_TRUE(c == 20);
  KI_ASSERT_TRUE(d == 20);
  KI_ASSERT_TRUE(AtomicSwap(d, -20) == 20);
  KI_ASSERT_TRUE(d == T(-20));
}

// The compiler prints template arguments its own way, so the function texts are spelled out.
void SyncTestArithmeticAll() {
  SyncTestArithmetic<char>("void SyncTestArithmetic() [T = char]");
  SyncTestArithmetic<unsigned char>("void SyncTestArithmetic() [T = unsigned char]");
  SyncTestArithmetic<int>("void SyncTestArithmetic() [T = int]");
  SyncTestArithmetic<unsigned int>("void SyncTestArithmetic() [T = unsigned int]");
  SyncTestArithmetic<long long>("void SyncTestArithmetic() [T = long long]");
  SyncTestArithmetic<unsigned long long>("void SyncTestArithmetic() [T = unsigned long long]");
}

void SyncTestSwapAll() {
  SyncTestSwap<char>("void SyncTestSwap() [T = char]");
  SyncTestSwap<unsigned char>("void SyncTestSwap() [T = unsigned char]");
  SyncTestSwap<int>("void SyncTestSwap() [T = int]");
  SyncTestSwap<unsigned int>("void SyncTestSwap() [T = unsigned int]");
  SyncTestSwap<long long>("void SyncTestSwap() [T = long long]");
  SyncTestSwap<unsigned long long>("void SyncTestSwap() [T = unsigned long long]");
}

void SyncTestFence() {
  MemoryFence();
  SpinPause();
}

KI_SELFTEST(PageSizeTestRun) {
  // sysconf returns -1 on failure, which fails the comparison too.
  const long pagesize = sysconf(_SC_PAGESIZE);
  KI_ASSERT_INT_EQUALS(4096, static_cast<int>(pagesize));
}

}  // namespace

void AddSyncTests(TestSuite* suite) {
  AddTest(suite, SyncTestArithmeticAll);
  AddTest(suite, SyncTestSwapAll);
  AddTest(suite, SyncTestFence);
}

void AddPageSizeTests(TestSuite* suite) { AddTest(suite, PageSizeTestRun); }

}  // namespace kivrel::selftest
