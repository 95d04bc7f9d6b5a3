// Durations in the three padding modes and with zero to three fraction digits.
#include "core/time_string.h"

#include <gtest/gtest.h>

namespace kivrel {
namespace {

// Turns hours, minutes, seconds and milliseconds into microseconds and checks the text that the
// formatter makes of them. Each row is formatted without padding for zero to three fraction
// digits, then padded with zeros and with blanks. The two checks after the table cover cutting and
// an unusual digit count.
constexpr uint64_t Usecs(uint64_t h, uint64_t m, uint64_t s, uint64_t ms = 0) {
  // For 1:02:03 this gives (62 * 60 + 3) * 1000000 = 3723000000. The arithmetic is 64-bit
  // throughout, as 100 hours would not fit 32 bits.
  return ((h * 60 + m) * 60 + s) * 1000000 + ms * 1000;
}

TEST(TimeString, Table) {
  const struct {
    uint64_t h, m, s;
    const char* plain[4];  // 0..3 fraction digits, the fractions with 456 ms added
    const char* zeros;
    const char* spaces;
  } kCases[] = {
      {0, 0, 0, {"0:00", "0:00.4", "0:00.45", "0:00.456"}, "00:00:00", "    0:00"},
      {0, 0, 1, {"0:01", "0:01.4", "0:01.45", "0:01.456"}, "00:00:01", "    0:01"},
      {0, 0, 10, {"0:10", "0:10.4", "0:10.45", "0:10.456"}, "00:00:10", "    0:10"},
      {0, 1, 0, {"1:00", "1:00.4", "1:00.45", "1:00.456"}, "00:01:00", "    1:00"},
      {0, 10, 0, {"10:00", "10:00.4", "10:00.45", "10:00.456"}, "00:10:00", "   10:00"},
      {1, 0, 0, {"1:00:00", "1:00:00.4", "1:00:00.45", "1:00:00.456"}, "01:00:00", " 1:00:00"},
      {10, 0, 0, {"10:00:00", "10:00:00.4", "10:00:00.45", "10:00:00.456"}, "10:00:00", "10:00:00"},
      {100, 0, 0, {"100:00:00", "100:00:00.4", "100:00:00.45", "100:00:00.456"}, "100:00:00", "100:00:00"},
      {1, 2, 3, {"1:02:03", "1:02:03.4", "1:02:03.45", "1:02:03.456"}, "01:02:03", " 1:02:03"},
  };
  TimeString t;
  for (const auto& c : kCases) {
    EXPECT_STREQ(t.format(Usecs(c.h, c.m, c.s), 0, 0), c.plain[0]);
    for (int digits = 1; digits <= 3; ++digits)
      EXPECT_STREQ(t.format(Usecs(c.h, c.m, c.s, 456), 0, digits), c.plain[digits]);
    // Modes 1 and 2 fill up to eight characters, the width of 00:00:00. That is a minimum:
    // 100:00:00 has nine and keeps them all.
    EXPECT_STREQ(t.format(Usecs(c.h, c.m, c.s), 1, 0), c.zeros);
    EXPECT_STREQ(t.format(Usecs(c.h, c.m, c.s), 2, 0), c.spaces);
  }
  EXPECT_STREQ(t.format(Usecs(0, 0, 2, 999), 2, 2), "    0:02.99") << "cut, not rounded";
  // 7 ms has to keep its leading zeros, as .007; without them it would read as .7.
  EXPECT_STREQ(t.format(Usecs(0, 0, 0, 7), 0, 9), "0:00.007") << "other digit counts give three";
}

}  // namespace
}  // namespace kivrel
