// Numbers that the library prints read the same under every host locale: a log line, the
// statistics and a scene file write "1.5", never "1,5". The host's locale stays the process's;
// only the formatting thread sees the C locale, and only for as long as it formats.
#pragma once

#include <locale.h>

namespace kivrel {

// The C locale, made once; null when it could not be made, which leaves the host's in use.
locale_t CLocale();

// Formats in the C locale on this thread for the life of the object.
class CLocaleScope {
 public:
  CLocaleScope();
  ~CLocaleScope();
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace kivrel
