// Streaming base64 and base85 codecs for the raw bytes of arrays in scene files.
#include "scene/base_codecs.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kivrel {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint64_t kBase64ChunkBytes = 192;

// Characters outside the alphabet decode as 0; the decoder does not check them.
constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 64; ++i) table[uint8_t(kBase64Alphabet[i])] = uint8_t(i);
  return table;
}
constexpr std::array<uint8_t, 256> kBase64Table = MakeBase64Table();

constexpr int kBase85ChunkChars = 500;
constexpr char kBase85Zero = '$';
constexpr uint32_t kOneFloatWord = 0x3F800000u;
constexpr int kRunChars = 11;

uint32_t LoadWord(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void StoreWord(uint8_t* at, uint32_t word) {
  at[0] = uint8_t(word);
  at[1] = uint8_t(word >> 8);
  at[2] = uint8_t(word >> 16);
  at[3] = uint8_t(word >> 24);
}

// The first count digits of the value, most significant first.
char* WriteDigits(char* out, uint32_t value, int count) {
  char digits[5];
  for (int i = 4; i >= 0; --i) {
    digits[i] = char(kBase85Zero + value % 85);
    value /= 85;
  }
  std::memcpy(out, digits, size_t(count));
  return out + count;
}

// Five digits; the value is not checked against 2^32 and wraps.
uint32_t ReadDigits(const char* text) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) value = value * 85 + uint64_t(int64_t(uint8_t(text[i])) - kBase85Zero);
  return uint32_t(value);
}

bool IsBase85Digit(char c) { return c >= kBase85Zero && c <= kBase85Zero + 84; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const char* Base64Encoder::nextChunk() {
  if (done_ >= total_) return nullptr;
  const uint64_t take = total_ - done_ < kBase64ChunkBytes ? total_ - done_ : kBase64ChunkBytes;
  const uint8_t* in = source_ + done_;
  char* out = chunk_;
  uint64_t i = 0;
  for (; i + 3 <= take; i += 3, out += 4) {
    out[0] = kBase64Alphabet[in[i] >> 2];
    out[1] = kBase64Alphabet[(in[i] & 3) << 4 | in[i + 1] >> 4];
    out[2] = kBase64Alphabet[(in[i + 1] & 15) << 2 | in[i + 2] >> 6];
    out[3] = kBase64Alphabet[in[i + 2] & 63];
  }
  if (take - i == 1) {
    *out++ = kBase64Alphabet[in[i] >> 2];
    *out++ = kBase64Alphabet[(in[i] & 3) << 4];
  } else if (take - i == 2) {
    *out++ = kBase64Alphabet[in[i] >> 2];
    *out++ = kBase64Alphabet[(in[i] & 3) << 4 | in[i + 1] >> 4];
    *out++ = kBase64Alphabet[(in[i + 1] & 15) << 2];
  }
  *out = '\0';
  done_ += take;
  return chunk_;
}

bool Base64Decoder::decodeChunk(const char* text) {
  if (done_ >= size_ || text == nullptr) return false;
  const uint64_t length = std::strlen(text);
  const uint64_t groups = length / 4, rest = length % 4;
  const uint64_t bytes = 3 * groups + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
  if (bytes > size_ - done_) return false;
  auto digit = [&](uint64_t i) { return uint32_t(kBase64Table[uint8_t(text[i])]); };
  uint8_t* out = destination_ + done_;
  for (uint64_t g = 0; g < groups; ++g, out += 3) {
    const uint32_t v = digit(4 * g) << 18 | digit(4 * g + 1) << 12 | digit(4 * g + 2) << 6 | digit(4 * g + 3);
    out[0] = uint8_t(v >> 16);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v);
  }
  if (rest >= 2) {
    const uint64_t at = 4 * groups;
    const uint32_t v = digit(at) << 18 | digit(at + 1) << 12 | (rest == 3 ? digit(at + 2) << 6 : 0);
    out[0] = uint8_t(v >> 16);
    if (rest == 3) out[1] = uint8_t(v >> 8);
  }
  done_ += bytes;
  return done_ < size_;
}

const char* Base85Encoder::nextChunk() {
  if (remaining_ == 0) return nullptr;
  char* out = chunk_;
  char* const end = chunk_ + kBase85ChunkChars;
  while (remaining_ >= 4 && end - out >= 5) {
    const uint8_t* in = source_ + (total_ - remaining_);
    const uint32_t word = LoadWord(in);
    if (end - out >= kRunChars) {
      uint64_t run = 1;
      while (run < UINT32_MAX && remaining_ >= 4 * (run + 1) && LoadWord(in + 4 * run) == word) ++run;
      if (run >= 3) {
        *out++ = '!';
        out = WriteDigits(WriteDigits(out, word, 5), uint32_t(run), 5);
        remaining_ -= 4 * run;
        continue;
      }
    }
    if (word == 0)
      *out++ = 'z';
    else if (word == kOneFloatWord)
      *out++ = 'y';
    else
      out = WriteDigits(out, word, 5);
    remaining_ -= 4;
  }
  if (remaining_ > 0 && remaining_ < 4 && end - out >= int64_t(remaining_) + 1) {
    const uint8_t* in = source_ + (total_ - remaining_);
    uint32_t value = 0;
    for (uint64_t i = 0; i < remaining_; ++i) value |= uint32_t(in[i]) << (24 - 8 * i);
    out = WriteDigits(out, value, int(remaining_) + 1);
    remaining_ = 0;
  }
  *out = '\0';
  return chunk_;
}

int Base85Decoder::groupLength(char first) const {
  if (first == 'z' || first == 'y') return 1;
  if (first == '!') return kRunChars;
  if (!IsBase85Digit(first)) return 0;
  const uint64_t left = size_ - done_;
  return left >= 4 ? 5 : int(left) + 1;
}

// Writes one whole group; false, writing nothing, when it would pass the destination's end.
bool Base85Decoder::decodeGroup(const char* group) {
  const uint64_t left = size_ - done_;
  uint8_t* out = destination_ + done_;
  if (group[0] == 'z' || group[0] == 'y') {
    if (left < 4) return false;
    StoreWord(out, group[0] == 'z' ? 0 : kOneFloatWord);
    done_ += 4;
    return true;
  }
  if (group[0] == '!') {
    const uint32_t word = ReadDigits(group + 1);
    const uint64_t count = ReadDigits(group + 6);
    if (4 * count > left) return false;
    for (uint64_t i = 0; i < count; ++i) StoreWord(out + 4 * i, word);
    done_ += 4 * count;
    return true;
  }
  if (left >= 4) {
    StoreWord(out, ReadDigits(group));
    done_ += 4;
    return true;
  }
  // A tail: the digits that were left out count as the largest digit.
  char digits[5];
  std::memset(digits, kBase85Zero + 84, sizeof(digits));
  std::memcpy(digits, group, size_t(left) + 1);
  const uint32_t value = ReadDigits(digits);
  for (uint64_t i = 0; i < left; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
  done_ += left;
  return true;
}

// Whole five-digit groups make up nearly all of a large array, so runs of them are decoded
// in a loop of their own, without the checks for the short forms, blanks, tails and cut-off
// groups that the general loop makes for every group. A group is plain when its first
// character is a digit, as in groupLength; the run stops in front of anything else, and
// before a group that fills fewer than four bytes. Returns the characters used.
uint64_t Base85Decoder::decodePlainRun(const char* text, uint64_t length) {
  const uint64_t groups = std::min((size_ - done_) / 4, length / 5);
  uint8_t* out = destination_ + done_;
  uint64_t n = 0;
  for (; n < groups && IsBase85Digit(text[5 * n]); ++n) StoreWord(out + 4 * n, ReadDigits(text + 5 * n));
  done_ += 4 * n;
  return 5 * n;
}

bool Base85Decoder::decodeChunk(const char* text, uint64_t length, uint64_t* consumed) {
  uint64_t pos = 0;
  auto finish = [&](bool more) {
    if (consumed) *consumed = pos;
    return more;
  };
  if (text == nullptr || length == 0 || done_ >= size_) return finish(false);
  if (pending_needed_ != 0) {
    while (pending_held_ < pending_needed_ && pos < length) pending_[pending_held_++] = text[pos++];
    if (pending_held_ < pending_needed_) return finish(true);
    pending_needed_ = 0;
    if (!decodeGroup(pending_)) return finish(done_ < size_);
  }
  while (done_ < size_ && pos < length) {
    pos += decodePlainRun(text + pos, length - pos);
    if (done_ >= size_ || pos >= length) break;
    const char c = text[pos];
    if (IsBlank(c)) {
      ++pos;
      continue;
    }
    const int needed = groupLength(c);
    if (needed == 0) break;
    if (length - pos < uint64_t(needed)) {
      pending_needed_ = needed;
      pending_held_ = int(length - pos);
      std::memcpy(pending_, text + pos, size_t(pending_held_));
      pos = length;
      return finish(true);
    }
    if (!decodeGroup(text + pos)) break;
    pos += uint64_t(needed);
  }
  return finish(done_ < size_);
}

}  // namespace kivrel
