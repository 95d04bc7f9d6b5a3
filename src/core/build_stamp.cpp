// The build stamp of the compile-options text. It lives alone in this file because the date
// and time macros make it compile differently on every build.
#include <cstdio>
#include <cstring>

#include "core/version.h"

namespace kivrel {

const char* BuildStamp() {
  static char stamp[32];
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;  // "Mmm dd yyyy", the day padded with a blank
  int month = 0;
  while (month < 12 && std::strncmp(kMonths + 3 * month, date, 3) != 0) ++month;
  int day = 0, year = 0;
  std::sscanf(date + 3, "%d %d", &day, &year);
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %s", year, month + 1, day, __TIME__);
  return stamp;
}

}  // namespace kivrel
