// Interned strings and the table of well-known strings, made when the library is loaded.
#pragma once

#include <cstddef>

#include "ki/types.h"

namespace kivrel {

// Interns a text of the given length.
KtString InternString(const char* text, size_t length);

}  // namespace kivrel
