// The scanner of metadata files: bytes in, tokens out, with the line each token starts on.
//
// At each position the longest match wins, and between matches of equal length the earlier
// rule: keywords in their exact letter case, then numbers, then the boolean words in any
// case, then identifiers. The file is read in blocks; the buffer grows only as far as one
// token (or one comment) needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kivrel {

enum class MtdToken : uint8_t {
  kEnd,        // end of file
  kUndefined,  // any character that no rule takes
  kAttr,
  kNode,
  kBool,
  kInt,
  kFloat,
  kPoint,
  kVector,
  kPoint2,
  kRgb,
  kString,
  kIntValue,
  kFloatValue,
  kBoolValue,
  kQuotedString,
  kIdentifier,
  kOpen,   // '['
  kClose,  // ']'
};

// The name of a token in syntax-error messages ("integer value", "'['", ...).
const char* MtdTokenName(MtdToken token);

struct MtdLexeme {
  MtdToken token = MtdToken::kEnd;
  uint32_t line = 1;
  int32_t int_value = 0;  // integer values, and 1 or 0 for boolean words
  float float_value = 0;
  std::string text;  // identifiers and quoted strings
};

// Reads a file in blocks and lets the scanner look ahead as far as a token needs.
class MtdInput {
 public:
  explicit MtdInput(FILE* file) : file_(file), buffer_(kBlockSize) {}

  // The byte k places ahead of the current one, or -1 at the end of the input (also after a
  // failed read, which readError() then reports).
  int peek(size_t k) {
    if (pos_ + k >= end_ && !fill(pos_ + k)) return -1;
    return static_cast<unsigned char>(buffer_[pos_ + k]);
  }
  // The next n bytes, which peek has already seen; valid until the next peek.
  std::string_view view(size_t n) const { return {buffer_.data() + pos_, n}; }
  void advance(size_t n) { pos_ += n; }
  // The offset of the next newline at or after k, or npos when the input ends first.
  size_t findNewline(size_t k);

  int readError() const { return read_error_; }

  static constexpr size_t kBlockSize = 16384;

 private:
  bool fill(size_t index);

  FILE* file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;  // the current byte
  size_t end_ = 0;  // one past the last byte read
  bool at_end_ = false;
  int read_error_ = 0;
};

class MtdScanner {
 public:
  explicit MtdScanner(FILE* file) : input_(file) {}

  // The next token into out. Throws std::bad_alloc when a token outgrows memory.
  void next(MtdLexeme* out);

  uint32_t line() const { return line_; }
  int readError() const { return input_.readError(); }

 private:
  bool skipComment();
  void scanQuoted(MtdLexeme* out);
  void scanWord(MtdLexeme* out);
  bool scanNumber(MtdLexeme* out);
  size_t countDigits(size_t from, bool hex);

  MtdInput input_;
  uint32_t line_ = 1;
};

}  // namespace kivrel
