// Whether a PNG file is whole, before a decoder reads it. The PNG library prints its errors on
// the standard error stream itself, beside the text that the image library then reports, so a
// file cut short or damaged, or whose header claims more pixels than its image data can hold,
// is refused first, with one message that says why.
#pragma once

#include <string>
#include <string_view>

namespace kivrel {

// Why the PNG file of these bytes would fail to decode: it ends inside a chunk or before its
// end chunk, a critical chunk fails its CRC, its header or image data is missing, or its header
// claims more pixels than the PNG library reads or than its image data can hold. Empty when it
// is whole or is no PNG file.
std::string PngFileDamage(std::string_view bytes);

}  // namespace kivrel
