#include "trace/texture_formats.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kivrel {
namespace {

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && std::memcmp(bytes.data(), mark.data(), mark.size()) == 0;
}

bool HasExtension(std::string_view path, std::string_view extension) {
  if (path.size() <= extension.size() || path[path.size() - extension.size() - 1] != '.') return false;
  return std::equal(extension.begin(), extension.end(), path.end() - extension.size(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

unsigned LittleEndian16(std::string_view b, size_t at) {
  return unsigned(static_cast<unsigned char>(b[at])) | unsigned(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::string Claims(const char* kind, double width, double height) {
  char text[160];
  std::snprintf(text, sizeof text,
                "damaged %s file: its header claims %.0f x %.0f pixels, more than the file holds", kind,
                width, height);
  return text;
}

// The header of a Targa file is 18 bytes: lengths of its identification field and colour map,
// the image type, the size and the bits of a pixel. Uncompressed pixels are stored whole; a
// run-length packet is a byte and at least one pixel, and stands for at most 128 pixels.
std::string TargaDamage(std::string_view head, uint64_t size) {
  constexpr size_t kHeader = 18;
  if (head.size() < kHeader) return "damaged Targa file: it ends inside its header";
  auto byte = [&](size_t at) { return unsigned(static_cast<unsigned char>(head[at])); };
  const unsigned type = byte(2), bits = byte(16), map_type = byte(1);
  const bool mapped = type == 1 || type == 9, run_length = type >= 9;
  const bool known_type = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
  const bool known_bits = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
  if (!known_type || !known_bits || map_type > 1 || (mapped && map_type != 1))
    return "damaged Targa file: its header names no image type that it can hold";
  const double width = LittleEndian16(head, 12), height = LittleEndian16(head, 14);
  if (width == 0 || height == 0) return "damaged Targa file: its header claims no pixels";
  const double map_bytes = map_type ? LittleEndian16(head, 5) * double((byte(7) + 7) / 8) : 0;
  const double pixel_bytes = (bits + 7) / 8, pixels = width * height;
  const double least = run_length ? std::ceil(pixels / 128) * (1 + pixel_bytes) : pixels * pixel_bytes;
  if (kHeader + byte(0) + map_bytes + least > double(size)) return Claims("Targa", width, height);
  return {};
}

// One "+Y 512"-like half of a Radiance resolution line; false when the text is not one.
bool ReadAxis(std::string_view& line, double* count) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || (line[1] != 'X' && line[1] != 'Y'))
    return false;
  line.remove_prefix(2);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (error != std::errc() || n == 0) return false;
  line.remove_prefix(size_t(end - line.data()));
  *count = double(n);
  return true;
}

// A Radiance file is lines of text up to an empty one, a resolution line, then its scanlines:
// four bytes a pixel, or in runs, where each of the four components of a scanline takes at
// least two bytes for every 127 pixels after a four-byte mark. The reader takes scanlines
// shorter than 8 or longer than 32767 pixels as flat.
std::string RadianceDamage(std::string_view head, uint64_t size) {
  const char* const kNoResolution = "damaged Radiance file: its header ends in no resolution line";
  const size_t blank = head.find("\n\n");
  if (blank == std::string_view::npos) return kNoResolution;
  const size_t start = blank + 2, end = head.find('\n', start);
  if (end == std::string_view::npos) return kNoResolution;
  std::string_view line = head.substr(start, end - start);
  double scanlines = 0, length = 0;
  if (!ReadAxis(line, &scanlines) || !ReadAxis(line, &length)) return kNoResolution;
  const bool runs = length >= 8 && length <= 0x7fff;
  const double flat = 4 * length, least = runs ? std::min(flat, 4 + 8 * std::ceil(length / 127)) : flat;
  if (double(end + 1) + scanlines * least > double(size)) return Claims("Radiance", length, scanlines);
  return {};
}

// The version field of an OpenEXR file has the bit of files whose parts are no flat image.
std::string OpenExrDamage(std::string_view head) {
  constexpr unsigned char kNonImageBit = 0x08;  // bit 11 of the little-endian version field
  if (head.size() >= 8 && (static_cast<unsigned char>(head[5]) & kNonImageBit) != 0)
    return "deep OpenEXR file: a texture is a flat image";
  return {};
}

const char* ReaderName(TextureFormat format) {
  switch (format) {
    case TextureFormat::kOpenExr:
      return "openexr";
    case TextureFormat::kTiff:
      return "tiff";
    case TextureFormat::kPng:
      return "png";
    case TextureFormat::kJpeg:
      return "jpeg";
    case TextureFormat::kRadiance:
      return "hdr";
    case TextureFormat::kTarga:
      return "targa";
    case TextureFormat::kUnknown:
      break;
  }
  return nullptr;
}

template <TextureFormat F>
OIIO::ImageInput* MakeReader() {
  return OIIO::ImageInput::create(ReaderName(F)).release();
}

}  // namespace

TextureFormat IdentifyTexture(std::string_view head, std::string_view path) {
  using namespace std::string_view_literals;
  if (StartsWith(head, "\x76\x2f\x31\x01"sv)) return TextureFormat::kOpenExr;
  if (StartsWith(head, "II*\0"sv) || StartsWith(head, "MM\0*"sv) || StartsWith(head, "II+\0"sv) ||
      StartsWith(head, "MM\0+"sv))
    return TextureFormat::kTiff;
  if (StartsWith(head, "\x89PNG\r\n\x1a\n"sv)) return TextureFormat::kPng;
  if (StartsWith(head, "\xff\xd8\xff"sv)) return TextureFormat::kJpeg;
  if (StartsWith(head, "#?"sv)) return TextureFormat::kRadiance;
  if (HasExtension(path, "tga") || HasExtension(path, "tpic")) return TextureFormat::kTarga;
  return TextureFormat::kUnknown;
}

std::string TextureHeaderDamage(TextureFormat format, std::string_view head, uint64_t size) {
  switch (format) {
    case TextureFormat::kOpenExr:
      return OpenExrDamage(head);
    case TextureFormat::kRadiance:
      return RadianceDamage(head, size);
    case TextureFormat::kTarga:
      return TargaDamage(head, size);
    default:
      return {};
  }
}

std::string NotATextureFormat() {
  return "not a texture format: a texture is an OpenEXR, TIFF, PNG, JPEG, Radiance or Targa file";
}

OIIO::ImageInput::Creator TextureReader(TextureFormat format) {
  switch (format) {
    case TextureFormat::kOpenExr:
      return MakeReader<TextureFormat::kOpenExr>;
    case TextureFormat::kTiff:
      return MakeReader<TextureFormat::kTiff>;
    case TextureFormat::kPng:
      return MakeReader<TextureFormat::kPng>;
    case TextureFormat::kJpeg:
      return MakeReader<TextureFormat::kJpeg>;
    case TextureFormat::kRadiance:
      return MakeReader<TextureFormat::kRadiance>;
    case TextureFormat::kTarga:
      return MakeReader<TextureFormat::kTarga>;
    case TextureFormat::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace kivrel
