/*
 * Splits a microsecond count into clock fields by integer division and prints them into the
 * object's own buffer, so each call overwrites the text the previous one returned.
 */
#include "core/time_string.h"

#include <cstdio>

namespace kivrel {

const char* TimeString::format(uint64_t usecs, uint32_t pad, int32_t ms_digits) {
  const int hours = int(usecs / 3600000000u);
  const int minutes = int(usecs / 60000000u % 60);
  const int seconds = int(usecs / 1000000u % 60);
  // With 3725678900 the fields are 1:02:05 and 678, which one digit cuts to .6 and two to .67.
  const int millis = int(usecs / 1000u % 1000);
  int n;
  if (pad == kPadZeros)
    n = std::snprintf(text_, sizeof(text_), "%02d:%02d:%02d", hours, minutes, seconds);
  else if (hours != 0)
    n = std::snprintf(text_, sizeof(text_), pad == kPadSpaces ? "%2d:%02d:%02d" : "%d:%02d:%02d", hours,
                      minutes, seconds);
  else
    n = std::snprintf(text_, sizeof(text_), pad == kPadSpaces ? "%5d:%02d" : "%d:%02d", minutes, seconds);
  // Points at the terminating null, which stays as the end when no digits are wanted.
  char* tail = text_ + n;
  const size_t room = sizeof(text_) - size_t(n);
  switch (ms_digits) {
    case 0:
      break;
    case 1:
      std::snprintf(tail, room, ".%01d", millis / 100);
      break;
    case 2:
      std::snprintf(tail, room, ".%02d", millis / 10);
      break;
    default:
      std::snprintf(tail, room, ".%03d", millis);
  }
  return text_;
}

}  // namespace kivrel
