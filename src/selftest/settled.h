// Checks whose outcome is fixed when the library is built: the compiler proves them, and each
// still counts once among the assertions, so that the printed totals come out the same.
#pragma once

#include "selftest/runner.h"

#define KI_ASSERT_SETTLED(c)              \
  do {                                    \
    static_assert(c, #c);                 \
    ++::kivrel::selftest::AssertionCount; \
  } while (0)
