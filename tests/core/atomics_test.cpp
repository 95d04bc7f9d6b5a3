// The atomic operations return the previous value and wrap in the variable's own width.
#include "core/atomics.h"

#include <gtest/gtest.h>

namespace kivrel {
namespace {

template <class T>
class Atomics : public ::testing::Test {};
using Types = ::testing::Types<char, unsigned char, int, unsigned int, long long, unsigned long long>;
// The bodies run once per listed type, so expected values are written as T(...): T(-10) is -10 in
// a signed type and 246 in unsigned char.
TYPED_TEST_SUITE(Atomics, Types);

TYPED_TEST(Atomics, ArithmeticReturnsThePreviousValue) {
  using T = TypeParam;
  T a = 1, b = 2, c = 10, d = 20;
  EXPECT_EQ(AtomicAdd(a, b), T(1));
  EXPECT_EQ(a, T(3));
  // In unsigned char, -2 acts as 254: 3 + 254 = 257, which wraps to 1.
  EXPECT_EQ(AtomicAdd(a, -2), T(3));
  EXPECT_EQ(a, T(1));
  EXPECT_EQ(AtomicSub(c, d), T(10));
  EXPECT_EQ(c, T(-10));
  // c now holds T(-10), so d grows: in unsigned char 20 - 246 = -226, which wraps to 30.
  EXPECT_EQ(AtomicSub(d, c), T(20));
  EXPECT_EQ(d, T(30));
}

TYPED_TEST(Atomics, SwapsReturnThePreviousValue) {
  using T = TypeParam;
  T a = 1, b = 2, c = 10, d = 20;
  EXPECT_EQ(AtomicCompareAndSwap(a, 2, b), T(1));
  EXPECT_EQ(a, T(1)) << "a differs from the comparand: nothing is stored";
  EXPECT_EQ(AtomicCompareAndSwap(a, 1, b), T(1));
  EXPECT_EQ(a, T(2));
  EXPECT_EQ(AtomicCompareAndSwap(b, 2, -1), T(2));
  EXPECT_EQ(b, T(-1));
  EXPECT_EQ(AtomicSwap(c, d), T(10));
  EXPECT_EQ(c, T(20));
  EXPECT_EQ(d, T(20));
  EXPECT_EQ(AtomicSwap(d, -20), T(20));
  EXPECT_EQ(d, T(-20));
  // Neither call gives a result to check; the test only needs both to compile and return.
  MemoryFence();
  SpinPause();
}

TEST(Atomics, UnsignedWrap) {
  unsigned char u8 = 10;
  AtomicSub(u8, 20);
  EXPECT_EQ(u8, 246);
  uint32_t u32 = 0;
  AtomicSub(u32, 1);
  EXPECT_EQ(u32, 4294967295u);
}

}  // namespace
}  // namespace kivrel
