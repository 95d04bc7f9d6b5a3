// Interned strings over the image library's table of unique strings.
#include "core/strings.h"

#include <OpenImageIO/ustring.h>

#include <cstring>
#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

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

// The table locks inside the image library, which the thread sanitizer does not see into: two
// threads interning one text would look to it as if the second read characters that the first
// was still writing. Under that sanitizer a lock of our own makes the order visible.
#if defined(__SANITIZE_THREAD__)
std::mutex sanitizer_table_lock;
#endif

const char* MakeUnique(const char* text, size_t length) {
#if defined(__SANITIZE_THREAD__)
  const std::lock_guard<std::mutex> hold(sanitizer_table_lock);
#endif
  const ImageLibraryCall inside;
  return OIIO::ustring::make_unique(OIIO::string_view(text, length));
}

}  // namespace

KtString InternString(const char* text, size_t length) {
  if (!text) return {};
  return KtString::fromHandle(MakeUnique(text, length));
}

void InitWellKnownStrings() {
  HoldImageLibraryReserve();
  for (const WellKnown& w : kWellKnown) *w.constant = InternString(w.text);
}

size_t InternedStringMemory() { return OIIO::ustring::memory(); }

}  // namespace kivrel

using OIIO::ustring;

KI_API const char* KiCreateKtStringData_private(const char* text) {
  if (!text) return nullptr;
  return kivrel::NoThrow("KtString()", static_cast<const char*>(nullptr),
                         [&] { return kivrel::MakeUnique(text, std::strlen(text)); });
}

KI_API uint64_t KiKtStringLength(KtString s) { return ustring::from_unique(s.handle()).length(); }

KI_API uint64_t KiKtStringHash(KtString s) { return ustring::from_unique(s.handle()).hash(); }
