// Interned strings and the table of well-known strings, made when the library is loaded.
//
// A KtString is the address of the characters of a string in the image library's table of
// unique strings: equal texts give equal handles, so names compare by identity. The table
// keeps the length and the hash beside the characters, and never frees them.
#pragma once

#include <cstddef>
#include <string_view>

#include "ki/types.h"

namespace kivrel {

// Interns a text of the given length; a null text gives the null handle.
KtString InternString(const char* text, size_t length);
inline KtString InternString(std::string_view text) { return InternString(text.data(), text.size()); }

// The well-known strings: one constant per name that code all over the library compares
// with, named after its text ("options" is ks::options, "color.r" is ks::color_r, the empty
// text is ks::empty). They are set by the load-time initialiser and read-only afterwards.
namespace ks {
#define KI_WELL_KNOWN(id, text) extern KtString id;
#include "core/well_known_strings.inc"
#undef KI_WELL_KNOWN
}  // namespace ks

constexpr int kWellKnownStringCount = 324;

// Interns every well-known string, in the order of the table. Run once, at load.
void InitWellKnownStrings();

// Bytes held by the table of interned strings, for the statistics report.
size_t InternedStringMemory();

}  // namespace kivrel
