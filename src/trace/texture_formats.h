// The kinds of file that a texture may be, told by their first bytes, and what the readers of
// those kinds trust in a header that is checked here first: a header that claims more pixels
// than its file can hold would make the reader allocate and decode for them.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kivrel {

enum class TextureFormat : uint8_t { kUnknown, kOpenExr, kTiff, kPng, kJpeg, kRadiance, kTarga, kPnm };

// A deflate stream gives at most 258 bytes for a 2-bit match: no byte of it inflates to more.
inline constexpr double kLargestInflation = 1032;

// The bytes that identification and the header checks need from the start of a file.
inline constexpr size_t kTextureHeadBytes = 64 * 1024;

// The format of the file whose first bytes are head; a Targa file, which has no mark of its
// own, is told by its name's extension.
TextureFormat IdentifyTexture(std::string_view head, std::string_view path);

// Why the file open at fd, which starts with head and is size bytes long, cannot be read as the
// format: empty when its header is sound. A PNG file is checked whole (PngFileDamage), not here.
std::string TextureHeaderDamage(TextureFormat format, int fd, std::string_view head, uint64_t size);

// Why a file of no texture format is refused, naming the formats a texture may be.
std::string NotATextureFormat();

// Makes the image library's reader of the format and no other, so that a file that it fails to
// open is never handed on to the readers of other formats.
OIIO::ImageInput::Creator TextureReader(TextureFormat format);

}  // namespace kivrel
