// A host locale that writes numbers with a decimal comma, for the tests that numbers read and
// write the same whatever the host's locale. Such a locale is seldom installed on a build
// machine: scripts/install-deps.sh makes de_DE.UTF-8, and the tests say what they need when it
// is missing.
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

}  // namespace kivrel::testing
