#include "core/c_locale.h"

namespace kivrel {

locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return c_locale;
}

// uselocale(null) only asks, so without a C locale the thread keeps the one it had.
CLocaleScope::CLocaleScope() : previous_(uselocale(CLocale())) {}

CLocaleScope::~CLocaleScope() {
  if (previous_) uselocale(previous_);
}

}  // namespace kivrel
