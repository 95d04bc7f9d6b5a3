// Whether a PNG file is whole, before a decoder reads it. The PNG library prints its errors on
// the standard error stream itself, beside the text that the image library then reports, so a
// file cut short or damaged is refused first, with one message that says why.
#pragma once

#include <string>

namespace kivrel {

// Why the PNG file at the path would fail to decode: it ends inside a chunk or before its end
// chunk, a critical chunk fails its CRC, or its header or image data is missing. Empty when it
// is whole, is no PNG file, or cannot be read (its reader then says why).
std::string PngFileDamage(const char* path);

}  // namespace kivrel
