// Colours built from components, from an opaque RGB, and by arithmetic; alpha is index 3.
#define KI_TEST_FUNCTION ki_function

#include "math/vector.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

KI_SELFTEST(TestRGBA) {
  const KtRGBA rgba1 = {1.0f, 2.0f, 3.0f, 4.0f};
  const KtRGB rgb = KtRGB{60.0f, 0.0f, 0.0f} + KtRGB{5.0f, 5.0f, 5.0f};
  const KtRGBA rgba2 = ToRGBA(rgb);
  const KtRGBA rgba3 = rgba1 * 2.0f;
  const KtRGBA rgba = (rgba2 + KtRGBA{0.0f, 0.0f, 0.0f, 4.0f}) * 0.5f;

  KI_ASSERT_FLT_EQUALS(4.0f, rgba1.a, 0);
  KI_ASSERT_FLT_EQUALS(1.0f, rgba2.a, 0);
  KI_ASSERT_FLT_EQUALS(1.0f, rgba2[3], 0);
  KI_ASSERT_FLT_EQUALS(65.0f, rgb.r, 0);
  KI_ASSERT_FLT_EQUALS(5.0f, rgb.g, 0);
  KI_ASSERT_FLT_EQUALS(5.0f, rgb.b, 0);
  KI_ASSERT_FLT_EQUALS(8.0f, rgba3.a, 0);
  KI_ASSERT_FLT_EQUALS(32.50f, rgba.r, 0);
  KI_ASSERT_FLT_EQUALS(2.5f, rgba.g, 0);
  KI_ASSERT_FLT_EQUALS(2.5f, rgba.b, 0);
  KI_ASSERT_FLT_EQUALS(2.5f, rgba.a, 0);
}

}  // namespace

void AddRGBATests(TestSuite* suite) { AddTest(suite, TestRGBA); }

}  // namespace kivrel::selftest
