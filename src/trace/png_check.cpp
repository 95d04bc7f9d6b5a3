#include "trace/png_check.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "trace/texture_formats.h"

namespace kivrel {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kLargestChunk = 0x7fffffff;  // chunk lengths are 31-bit
// The PNG library refuses wider or taller images unless its caller raises the limit.
constexpr uint32_t kLargestSide = 1000000;

uint32_t BigEndian(const unsigned char* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

const unsigned char* Bytes(std::string_view bytes, uint64_t at) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + at;
}

// The bits of a pixel by the colour type and bit depth of the header; 0 for a pair that no PNG
// file has.
unsigned PixelBits(unsigned colour_type, unsigned depth) {
  const bool depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
  switch (colour_type) {
    case 0:
      return depth_ok ? depth : 0;
    case 3:
      return depth_ok && depth <= 8 ? depth : 0;
    case 2:
    case 4:
    case 6: {
      const unsigned channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : 4;
      return depth == 8 || depth == 16 ? channels * depth : 0;
    }
    default:
      return 0;
  }
}

// What the header chunk claims against the image data that the file has.
std::string HeaderDamage(const unsigned char* header, uint32_t length, uint64_t image_data) {
  if (length != 13) return "damaged PNG file: its IHDR chunk has the wrong length";
  const uint32_t width = BigEndian(header), height = BigEndian(header + 4);
  const unsigned bits = PixelBits(header[9], header[8]);
  if (width == 0 || height == 0 || bits == 0) return "damaged PNG file: its IHDR chunk describes no image";
  char text[160];
  if (width > kLargestSide || height > kLargestSide) {
    std::snprintf(text, sizeof text, "PNG file of %u x %u pixels: the PNG library reads at most %u on a side",
                  width, height, kLargestSide);
    return text;
  }
  const double image_bytes = double(height) * (double(width) * bits / 8);
  if (image_bytes > kLargestInflation * double(image_data)) {
    std::snprintf(text, sizeof text,
                  "damaged PNG file: its header claims %u x %u pixels, more than its image data holds", width,
                  height);
    return text;
  }
  return {};
}

// Walks the chunks; a critical chunk (its type starts with a capital) must pass its CRC, as
// the decoder requires; the others are skipped, as it may skip them.
std::string WalkChunks(std::string_view bytes) {
  const uint64_t size = bytes.size();
  uint64_t at = sizeof kSignature, image_data = 0;
  const unsigned char* header = nullptr;
  uint32_t header_length = 0;
  for (;;) {
    if (at + 8 > size) return "PNG file cut short: it ends before its IEND chunk";
    const unsigned char* head = Bytes(bytes, at);
    const uint32_t length = BigEndian(head);
    char type[5] = {};
    std::memcpy(type, head + 4, 4);
    if (length > kLargestChunk)
      return std::string("damaged PNG file: its ") + type + " chunk has an impossible length";
    if (at + 12 + length > size)
      return std::string("PNG file cut short: it ends inside its ") + type + " chunk";
    if (!header && std::strcmp(type, "IHDR") != 0)
      return "damaged PNG file: it does not start with an IHDR chunk";
    if (!header) header = head + 8, header_length = length;
    const bool critical = type[0] >= 'A' && type[0] <= 'Z';
    if (critical && crc32(crc32(0, nullptr, 0), head + 4, 4 + length) != BigEndian(head + 8 + length))
      return std::string("damaged PNG file: its ") + type + " chunk fails its CRC";
    at += 12 + uint64_t(length);
    if (std::strcmp(type, "IDAT") == 0) image_data += length;
    if (std::strcmp(type, "IEND") == 0)
      return image_data ? HeaderDamage(header, header_length, image_data)
                        : "damaged PNG file: it has no IDAT chunk";
  }
}

}  // namespace

std::string PngFileDamage(std::string_view bytes) {
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return {};
  return WalkChunks(bytes);
}

}  // namespace kivrel
