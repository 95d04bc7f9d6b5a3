// Durations as the log and the statistics report print them, in the three padding modes and
// with zero to three fraction digits, which are cut and never rounded.
#define KI_TEST_FUNCTION ki_function

#include <cstdint>

#include "core/time_string.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// Folds hours into minutes and minutes into seconds before scaling to microseconds. For 1, 2, 3,
// 456: 1 * 60 + 2 = 62, 62 * 60 + 3 = 3723, then 3723 * 1000000 + 456 * 1000 = 3723456000. The
// parameters are 64 bits wide so that the arithmetic is too: 100 hours come to 360000000000, which
// 32 bits cannot hold.
uint64_t hms2usecs(uint64_t hours, uint64_t minutes, uint64_t seconds, uint64_t milliseconds = 0) {
  return ((hours * 60 + minutes) * 60 + seconds) * 1000000 + milliseconds * 1000;
}

// Length shared by the inputs and by each row of expected strings, which are matched by index
// alone. When it grows, a table that is not extended still compiles, and its last elements hold
// null pointers.
constexpr int kDurations = 9;

// The actual text names the call that made the duration, as the test wrote it.
struct Duration {
  // Converted to uint64_t when passed to hms2usecs, so they must not be negative.
  int hours, minutes, seconds;
  const char* text;
  const char* text_with_ms;
};

// The order is fixed by the expected tables below. Index 7, 100 hours, needs a third hour digit,
// and index 8 has three different non-zero fields, so that a mix-up between them shows. The
// numbers and the two texts are kept in step by hand.
constexpr Duration kDuration[kDurations] = {
    {0, 0, 0, "time_str.format(hms2usecs( 0, 0, 0), pad, ms_digits)",
     "time_str.format(hms2usecs( 0, 0, 0, 456), pad, ms_digits)"},
    {0, 0, 1, "time_str.format(hms2usecs( 0, 0, 1), pad, ms_digits)",
     "time_str.format(hms2usecs( 0, 0, 1, 456), pad, ms_digits)"},
    {0, 0, 10, "time_str.format(hms2usecs( 0, 0, 10), pad, ms_digits)",
     "time_str.format(hms2usecs( 0, 0, 10, 456), pad, ms_digits)"},
    {0, 1, 0, "time_str.format(hms2usecs( 0, 1, 0), pad, ms_digits)",
     "time_str.format(hms2usecs( 0, 1, 0, 456), pad, ms_digits)"},
    {0, 10, 0, "time_str.format(hms2usecs( 0, 10, 0), pad, ms_digits)",
     "time_str.format(hms2usecs( 0, 10, 0, 456), pad, ms_digits)"},
    {1, 0, 0, "time_str.format(hms2usecs( 1, 0, 0), pad, ms_digits)",
     "time_str.format(hms2usecs( 1, 0, 0, 456), pad, ms_digits)"},
    {10, 0, 0, "time_str.format(hms2usecs( 10, 0, 0), pad, ms_digits)",
     "time_str.format(hms2usecs( 10, 0, 0, 456), pad, ms_digits)"},
    {100, 0, 0, "time_str.format(hms2usecs(100, 0, 0), pad, ms_digits)",
     "time_str.format(hms2usecs(100, 0, 0, 456), pad, ms_digits)"},
    {1, 2, 3, "time_str.format(hms2usecs( 1, 2, 3), pad, ms_digits)",
     "time_str.format(hms2usecs( 1, 2, 3, 456), pad, ms_digits)"},
};

// An expected value and its text: the value between double quotes, as the test wrote it.
struct Expected {
  const char* value;
  const char* text;
};
// Stringizing keeps the quotes of the literal: KI_QUOTED("0:00") gives a value of four characters
// and a text of six.
#define KI_QUOTED(s) \
  { s, #s }

// Without padding, by fraction digits 0 to 3; the fractions come from 456 milliseconds.
constexpr Expected kNoPad[4][kDurations] = {
    {KI_QUOTED("0:00"), KI_QUOTED("0:01"), KI_QUOTED("0:10"), KI_QUOTED("1:00"), KI_QUOTED("10:00"),
     KI_QUOTED("1:00:00"), KI_QUOTED("10:00:00"), KI_QUOTED("100:00:00"), KI_QUOTED("1:02:03")},
    {KI_QUOTED("0:00.4"), KI_QUOTED("0:01.4"), KI_QUOTED("0:10.4"), KI_QUOTED("1:00.4"), KI_QUOTED("10:00.4"),
     KI_QUOTED("1:00:00.4"), KI_QUOTED("10:00:00.4"), KI_QUOTED("100:00:00.4"), KI_QUOTED("1:02:03.4")},
    {KI_QUOTED("0:00.45"), KI_QUOTED("0:01.45"), KI_QUOTED("0:10.45"), KI_QUOTED("1:00.45"),
     KI_QUOTED("10:00.45"), KI_QUOTED("1:00:00.45"), KI_QUOTED("10:00:00.45"), KI_QUOTED("100:00:00.45"),
     KI_QUOTED("1:02:03.45")},
    {KI_QUOTED("0:00.456"), KI_QUOTED("0:01.456"), KI_QUOTED("0:10.456"), KI_QUOTED("1:00.456"),
     KI_QUOTED("10:00.456"), KI_QUOTED("1:00:00.456"), KI_QUOTED("10:00:00.456"), KI_QUOTED("100:00:00.456"),
     KI_QUOTED("1:02:03.456")},
};

// Minutes and hours are filled up to two digits. That is a minimum and not a limit: 100 hours give
// nine characters, with nothing cut off.
constexpr Expected kPadZero[kDurations] = {
    KI_QUOTED("00:00:00"), KI_QUOTED("00:00:01"),  KI_QUOTED("00:00:10"),
    KI_QUOTED("00:01:00"), KI_QUOTED("00:10:00"),  KI_QUOTED("01:00:00"),
    KI_QUOTED("10:00:00"), KI_QUOTED("100:00:00"), KI_QUOTED("01:02:03"),
};

// Right-aligned to eight characters, with spaces in place of the leading zeros and of a colon that
// has no digit before it. "0:00" gets four spaces and "1:00:00" gets one, while "100:00:00" is
// already longer and gets none.
constexpr Expected kPadSpace[kDurations] = {
    KI_QUOTED("    0:00"), KI_QUOTED("    0:01"),  KI_QUOTED("    0:10"),
    KI_QUOTED("    1:00"), KI_QUOTED("   10:00"),  KI_QUOTED(" 1:00:00"),
    KI_QUOTED("10:00:00"), KI_QUOTED("100:00:00"), KI_QUOTED(" 1:02:03"),
};

#undef KI_QUOTED

// Taking the row as a reference to an array of kDurations makes a table of another length a
// compile error. The caller hands in its own ki_function, so a failure is reported under the test
// that ran and not under this helper.
void CheckDurations(const char* ki_function, const Expected (&expected)[kDurations], uint32_t pad,
                    int ms_digits) {
  TimeString time_str;
  for (int i = 0; i < kDurations; ++i) {
    const Duration& d = kDuration[i];
    // The digits of 456 differ and would round up, so cutting can be told from rounding: one digit
    // must give .4 and not .5, two digits .45 and not .46. The condition has to match the one that
    // picks the text below, or a report would name another call than the one made.
    const uint64_t ms = ms_digits > 0 ? 456 : 0;
    AssertStrEquals(expected[i].value,
                    time_str.format(hms2usecs(d.hours, d.minutes, d.seconds, ms), pad, ms_digits), "?",
                    ki_function, expected[i].text, ms_digits > 0 ? d.text_with_ms : d.text);
  }
}

// ms_digits is both the row of kNoPad and the number of fraction digits asked for, so the loop's
// upper bound and the number of rows must change together.
KI_SELFTEST(FormatTimeTest) {
  for (int ms_digits = 0; ms_digits <= 3; ++ms_digits)
    CheckDurations(ki_function, kNoPad[ms_digits], TimeString::kPadNone, ms_digits);
}

KI_SELFTEST(FormatTimePadZeroTest) { CheckDurations(ki_function, kPadZero, TimeString::kPadZeros, 0); }

KI_SELFTEST(FormatTimePadSpaceTest) { CheckDurations(ki_function, kPadSpace, TimeString::kPadSpaces, 0); }

}  // namespace

// The tests above have internal linkage, so other files reach them through this function.
void AddFormatTimeTests(TestSuite* suite) {
  AddTest(suite, FormatTimeTest);
  AddTest(suite, FormatTimePadZeroTest);
  AddTest(suite, FormatTimePadSpaceTest);
}

}  // namespace kivrel::selftest
