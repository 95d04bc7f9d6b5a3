// Interned strings over the image library's table of unique strings.
#include "core/strings.h"

#include <OpenImageIO/ustring.h>

#include <cstring>

#include "core/memory.h"

namespace kivrel {

namespace ks {
#define KI_WELL_KNOWN(id, text) KtString id;
#include "core/well_known_strings.inc"
#undef KI_WELL_KNOWN
}  // namespace ks

namespace {

struct WellKnown {
  KtString* constant;
  std::string_view text;
};

constexpr WellKnown kWellKnown[] = {
#define KI_WELL_KNOWN(id, text) {&ks::id, text},
#include "core/well_known_strings.inc"
#undef KI_WELL_KNOWN
};
static_assert(std::size(kWellKnown) == kWellKnownStringCount);

}  // namespace

KtString InternString(const char* text, size_t length) {
  if (!text) return {};
  return KtString::fromHandle(OIIO::ustring::make_unique(OIIO::string_view(text, length)));
}

void InitWellKnownStrings() {
  for (const WellKnown& w : kWellKnown) *w.constant = InternString(w.text);
}

size_t InternedStringMemory() { return OIIO::ustring::memory(); }

}  // namespace kivrel

using OIIO::ustring;

KI_API const char* KiCreateKtStringData_private(const char* text) {
  if (!text) return nullptr;
  return kivrel::NoThrow("KtString()", static_cast<const char*>(nullptr),
                         [&] { return ustring::make_unique(OIIO::string_view(text, std::strlen(text))); });
}

KI_API uint64_t KiKtStringLength(KtString s) { return ustring::from_unique(s.handle()).length(); }

KI_API uint64_t KiKtStringHash(KtString s) { return ustring::from_unique(s.handle()).hash(); }
