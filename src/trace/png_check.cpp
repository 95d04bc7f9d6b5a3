#include "trace/png_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace kivrel {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kLargestChunk = 0x7fffffff;  // chunk lengths are 31-bit

// Reads exactly n bytes; false at the end of the file or on a read error.
bool ReadAll(int fd, void* buffer, size_t n) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got, n -= size_t(got);
  }
  return true;
}

uint32_t BigEndian(const unsigned char* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The CRC of a chunk's type and data, read from the file; false on a read error.
bool ChunkCrc(int fd, const unsigned char* type, uint32_t length, uLong* crc) {
  *crc = crc32(crc32(0, nullptr, 0), type, 4);
  unsigned char block[1 << 16];
  while (length > 0) {
    const uint32_t n = length < sizeof block ? length : uint32_t(sizeof block);
    if (!ReadAll(fd, block, n)) return false;
    *crc = crc32(*crc, block, n);
    length -= n;
  }
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Walks the chunks; a critical chunk (its type starts with a capital) must pass its CRC, as
// the decoder requires; the others are skipped, as it may skip them.
std::string WalkChunks(int fd, uint64_t size) {
  uint64_t at = sizeof kSignature;
  bool header = false, data = false;
  for (;;) {
    unsigned char head[8];
    if (at + 8 > size || !ReadAll(fd, head, 8)) return "PNG file cut short: it ends before its IEND chunk";
    const uint32_t length = BigEndian(head);
    char type[5] = {};
    std::memcpy(type, head + 4, 4);
    if (length > kLargestChunk)
      return std::string("damaged PNG file: its ") + type + " chunk has an impossible length";
    if (at + 12 + length > size)
      return std::string("PNG file cut short: it ends inside its ") + type + " chunk";
    if (!header && std::strcmp(type, "IHDR") != 0)
      return "damaged PNG file: it does not start with an IHDR chunk";
    header = true;
    const bool critical = type[0] >= 'A' && type[0] <= 'Z';
    if (critical) {
      uLong crc = 0;
      unsigned char stored[4];
      if (!ChunkCrc(fd, head + 4, length, &crc) || !ReadAll(fd, stored, 4)) return {};
      if (crc != BigEndian(stored))
        return std::string("damaged PNG file: its ") + type + " chunk fails its CRC";
    } else if (::lseek(fd, off_t(length) + 4, SEEK_CUR) < 0) {
      return {};
    }
    at += 12 + uint64_t(length);
    if (std::strcmp(type, "IDAT") == 0) data = true;
    if (std::strcmp(type, "IEND") == 0)
      return data ? std::string() : "damaged PNG file: it has no IDAT chunk";
  }
}

}  // namespace

std::string PngFileDamage(const char* path) {
  const Fd file{::open(path, O_RDONLY | O_CLOEXEC)};
  struct stat info;
  unsigned char signature[sizeof kSignature];
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      !ReadAll(file.fd, signature, sizeof signature) ||
      std::memcmp(signature, kSignature, sizeof signature) != 0)
    return {};
  return WalkChunks(file.fd, uint64_t(info.st_size));
}

}  // namespace kivrel
