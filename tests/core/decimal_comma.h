// Host locales for the tests that numbers and names read and write the same whatever the host's
// locale: one that writes numbers with a decimal comma, and a Turkish one, whose case rules
// differ from ASCII. Such locales are seldom installed on a build machine:
// scripts/install-deps.sh makes de_DE.UTF-8 and tr_TR.UTF-8, and the tests say what they need
// when one is missing.
#pragma once

#include <clocale>
#include <initializer_list>

namespace kivrel::testing {

inline constexpr const char* kNoDecimalCommaLocale =
    "needs a locale with a decimal comma, de_DE.UTF-8 or fr_FR.UTF-8, and neither is installed "
    "(scripts/install-deps.sh makes de_DE.UTF-8)";

// Sets the category of the host's locale to a decimal-comma locale; false when none is installed.
inline bool SetDecimalCommaLocale(int category) {
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"})
    if (std::setlocale(category, name)) return true;
  return false;
}

inline constexpr const char* kNoTurkishLocale =
    "needs the locale tr_TR.UTF-8, which is not installed (scripts/install-deps.sh makes it)";

// Sets the whole locale to a Turkish one, in which the lower case of "I" is not "i"; false
// when it is not installed.
inline bool SetTurkishLocale() { return std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr; }

}  // namespace kivrel::testing
