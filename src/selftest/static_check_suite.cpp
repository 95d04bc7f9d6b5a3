// Compile-time checks: the widths, number formats and value-type layouts that the library
// and its plug-ins rely on. The compiler decides them; each still counts when its test runs.
#include <cstddef>
#include <limits>
#include <type_traits>

#include "ki/types.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// Widths of the integers, floats and pointers.
void StaticCheckTestA() {
  KI_ASSERT_SETTLED(sizeof(char) == 1);
  KI_ASSERT_SETTLED(sizeof(short) == 2);
  KI_ASSERT_SETTLED(sizeof(int) == 4);
  KI_ASSERT_SETTLED(sizeof(long long) == 8);
  KI_ASSERT_SETTLED(sizeof(KtUInt32) == 4);
  KI_ASSERT_SETTLED(sizeof(void*) == 8);
  KI_ASSERT_SETTLED(sizeof(size_t) == 8);
  KI_ASSERT_SETTLED(sizeof(float) == 4);
  KI_ASSERT_SETTLED(sizeof(double) == 8);
}

// The NaN and infinity rules of the library are those of IEEE arithmetic.
void StaticCheckTestB() {
  KI_ASSERT_SETTLED(std::numeric_limits<float>::is_iec559);
  KI_ASSERT_SETTLED(std::numeric_limits<double>::is_iec559);
}

// Value types keep their packed layouts and stay trivially copyable, since they pass through
// variadic calls and plug-in records.
void StaticCheckTestC() {
  KI_ASSERT_SETTLED(sizeof(KtVector) == 12);
  KI_ASSERT_SETTLED(sizeof(KtRGBA) == 16);
  KI_ASSERT_SETTLED(sizeof(KtBBox) == 24);
  KI_ASSERT_SETTLED(sizeof(KtMatrix) == 64);
  KI_ASSERT_SETTLED(std::is_trivially_copyable_v<KtRGBA>);
  KI_ASSERT_SETTLED(std::is_trivially_copyable_v<KtString>);
}

}  // namespace

void AddStaticCheckTests(TestSuite* suite) {
  AddTest(suite, StaticCheckTestA);
  AddTest(suite, StaticCheckTestB);
  AddTest(suite, StaticCheckTestC);
}

}  // namespace kivrel::selftest
