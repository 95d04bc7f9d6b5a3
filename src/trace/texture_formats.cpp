#include "trace/texture_formats.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ascii.h"

namespace kivrel {
namespace {

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && std::memcmp(bytes.data(), mark.data(), mark.size()) == 0;
}

bool HasExtension(std::string_view path, std::string_view extension) {
  if (path.size() <= extension.size() || path[path.size() - extension.size() - 1] != '.') return false;
  return std::equal(extension.begin(), extension.end(), path.end() - extension.size(),
                    [](char a, char b) { return a == AsciiLower(b); });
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

// A TIFF file's first directory, read where its header says it lies: the entries that the
// reader trusts to find and size the image data.
class TiffDirectory {
 public:
  TiffDirectory(int fd, std::string_view head, uint64_t size) : fd_(fd), size_(size) {
    big_endian_ = head[0] == 'M';
    big_tiff_ = Number(head, 2, 2) == 43;
    const uint64_t first = big_tiff_ ? Number(head, 8, 8) : Number(head, 4, 4);
    const size_t count_bytes = big_tiff_ ? 8 : 2, entry_bytes = big_tiff_ ? 20 : 12;
    std::string count;
    if (!Read(first, count_bytes, count)) return;
    const uint64_t entries = Number(count, 0, count_bytes);
    read_ = entries > 0 && Read(first + count_bytes, entries * entry_bytes, entries_);
    entry_bytes_ = entry_bytes;
  }

  bool read() const { return read_; }

  // The values of the tag; empty when the directory has no such entry or they cannot be read.
  std::vector<uint64_t> values(unsigned tag) const {
    for (size_t at = 0; read_ && at + entry_bytes_ <= entries_.size(); at += entry_bytes_) {
      if (Number(entries_, at, 2) != tag) continue;
      const unsigned type = unsigned(Number(entries_, at + 2, 2));
      const size_t width = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
      const size_t count_bytes = big_tiff_ ? 8 : 4, inline_bytes = big_tiff_ ? 8 : 4;
      const uint64_t count = Number(entries_, at + 4, count_bytes);
      if (width == 0 || count == 0 || count > size_ / width + 1) return {};
      std::string data;
      const size_t value_at = at + 4 + count_bytes;
      if (count * width <= inline_bytes)
        data = entries_.substr(value_at, inline_bytes);
      else if (!Read(Number(entries_, value_at, inline_bytes), count * width, data))
        return {};
      std::vector<uint64_t> out(count);
      for (uint64_t i = 0; i < count; ++i) out[i] = Number(data, i * width, width);
      return out;
    }
    return {};
  }

 private:
  uint64_t Number(std::string_view b, size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t byte = static_cast<unsigned char>(b[at + i]);
      v |= big_endian_ ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
    }
    return v;
  }
  bool Read(uint64_t at, uint64_t n, std::string& out) const {
    if (at > size_ || n > size_ - at) return false;
    out.resize(n);
    return ::pread(fd_, out.data(), n, off_t(at)) == ssize_t(n);
  }

  int fd_;
  uint64_t size_;
  bool big_endian_ = false, big_tiff_ = false, read_ = false;
  size_t entry_bytes_ = 12;
  std::string entries_;
};

// How many bytes of pixels one byte of the compression's data may give at most; 0 when the
// compression has no such bound.
double MostPixelBytesPerByte(uint64_t compression) {
  switch (compression) {
    case 1:  // none
      return 1;
    case 32773:  // PackBits: two bytes repeat one up to 128 times
      return 64;
    case 8:
    case 32946:  // deflate
      return kLargestInflation;
    case 5:  // LZW: a code of at least 9 bits stands for at most 4096 bytes
      return 4096 * 8 / 9.0;
    default:
      return 0;
  }
}

// The reader finds the image data through the offsets and byte counts of its strips or tiles:
// each must lie inside the file, and they must be able to hold the pixels that the header
// claims.
std::string TiffDamage(int fd, std::string_view head, uint64_t size) {
  if (head.size() < 16) return "damaged TIFF file: it ends inside its header";
  const TiffDirectory dir(fd, head, size);
  if (!dir.read()) return "damaged TIFF file: its first directory lies past the end of the file";
  const std::vector<uint64_t> width = dir.values(256), height = dir.values(257);
  if (width.empty() || height.empty() || width[0] == 0 || height[0] == 0)
    return "damaged TIFF file: its first directory claims no pixels";
  const bool tiled = !dir.values(324).empty();
  const std::vector<uint64_t> offsets = dir.values(tiled ? 324 : 273), counts = dir.values(tiled ? 325 : 279);
  if (offsets.empty() || offsets.size() != counts.size())
    return "damaged TIFF file: its first directory does not say where its image data lies";
  double data = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > size || counts[i] > size - offsets[i])
      return "damaged TIFF file: its image data lies past the end of the file";
    data += double(counts[i]);
  }
  const std::vector<uint64_t> bits = dir.values(258), samples = dir.values(277),
                              compression = dir.values(259);
  const double pixel_bits = double(bits.empty() ? 1 : bits[0]) * double(samples.empty() ? 1 : samples[0]);
  const double ratio = MostPixelBytesPerByte(compression.empty() ? 1 : compression[0]);
  if (ratio > 0 && double(width[0]) * double(height[0]) * pixel_bits / 8 > ratio * data)
    return Claims("TIFF", double(width[0]), double(height[0]));
  return {};
}

// A netpbm header is a mark ("P1" to "P6", "PF" or "Pf") and numbers in text: width, height and,
// but for bitmaps and floats, the largest value. Binary pixels are stored whole, a bitmap's row
// in whole bytes; a text value takes at least one character.
std::string PnmDamage(std::string_view head, uint64_t size) {
  const char kind = head[1];
  const bool bitmap = kind == '1' || kind == '4', floats = kind == 'F' || kind == 'f';
  const int numbers = bitmap || floats ? 2 : 3;
  double value[3] = {0, 0, 0};
  size_t at = 2;
  for (int i = 0; i < numbers; ++i) {
    while (at < head.size() && (IsAsciiSpace(head[at]) || head[at] == '#'))
      at = head[at] == '#' ? head.find('\n', at) : at + 1;
    if (at >= head.size()) return "damaged netpbm file: its header ends early";
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(head.data() + at, head.data() + head.size(), n);
    if (error != std::errc() || n == 0) return "damaged netpbm file: its header claims no pixels";
    value[i] = double(n);
    at = size_t(end - head.data());
  }
  if (floats) {  // then a scale on a line of its own, which sets the byte order
    while (at < head.size() && IsAsciiSpace(head[at])) ++at;
    while (at < head.size() && head[at] != '\n') ++at;
  }
  const double width = value[0], height = value[1];
  const double channels = kind == '3' || kind == '6' || kind == 'F' ? 3 : 1;
  double least = width * height * channels;  // a character or a byte a value
  if (kind == '4') least = std::ceil(width / 8) * height;
  if (kind == '5' || kind == '6') least *= value[2] > 255 ? 2 : 1;
  if (floats) least *= 4;
  if (double(at + 1) + least > double(size)) return Claims("netpbm", width, height);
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
    case TextureFormat::kPnm:
      return "pnm";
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
  if (head.size() > 2 && head[0] == 'P' && head[1] != '\0' && std::strchr("123456Ff", head[1]) &&
      IsAsciiSpace(head[2]))
    return TextureFormat::kPnm;
  if (HasExtension(path, "tga") || HasExtension(path, "tpic")) return TextureFormat::kTarga;
  return TextureFormat::kUnknown;
}

std::string TextureHeaderDamage(TextureFormat format, int fd, std::string_view head, uint64_t size) {
  switch (format) {
    case TextureFormat::kTiff:
      return TiffDamage(fd, head, size);
    case TextureFormat::kOpenExr:
      return OpenExrDamage(head);
    case TextureFormat::kRadiance:
      return RadianceDamage(head, size);
    case TextureFormat::kTarga:
      return TargaDamage(head, size);
    case TextureFormat::kPnm:
      return PnmDamage(head, size);
    default:
      return {};
  }
}

std::string NotATextureFormat() {
  return "not a texture format: a texture is an OpenEXR, TIFF, PNG, JPEG, Radiance, Targa or netpbm file";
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
    case TextureFormat::kPnm:
      return MakeReader<TextureFormat::kPnm>;
    case TextureFormat::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace kivrel
