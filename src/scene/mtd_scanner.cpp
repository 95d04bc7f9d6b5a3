// The scanner of metadata files. Numbers are converted without the host's locale, so a
// decimal comma in the environment changes nothing.
#include "scene/mtd_scanner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/ascii.h"

namespace kivrel {
namespace {

constexpr const char* kTokenNames[] = {
    "end of file",   "$undefined",    "attr",       "node", "BOOL",   "INT",           "FLOAT",
    "POINT",         "VECTOR",        "POINT2",     "RGB",  "STRING", "integer value", "float value",
    "boolean value", "quoted string", "identifier", "'['",  "']'",
};
static_assert(std::size(kTokenNames) == size_t(MtdToken::kClose) + 1);

struct Keyword {
  std::string_view text;
  MtdToken token;
};
constexpr Keyword kKeywords[] = {
    {"attr", MtdToken::kAttr},     {"node", MtdToken::kNode},     {"BOOL", MtdToken::kBool},
    {"INT", MtdToken::kInt},       {"FLOAT", MtdToken::kFloat},   {"POINT", MtdToken::kPoint},
    {"VECTOR", MtdToken::kVector}, {"POINT2", MtdToken::kPoint2}, {"RGB", MtdToken::kRgb},
    {"STRING", MtdToken::kString},
};

struct BooleanWord {
  std::string_view text;
  int32_t value;
};
constexpr BooleanWord kBooleanWords[] = {{"true", 1},  {"on", 1},  {"yes", 1},
                                         {"false", 0}, {"off", 0}, {"no", 0}};

// The character classes of the rules, in ASCII whatever the locale.
bool IsHexDigit(int c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWordChar(int c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '-'; }

// A decimal integer with an optional sign, as strtol reads it (clamped to 64 bits) and then
// narrowed to 32 bits, which is what atoi gives.
int32_t DecimalValue(std::string_view text) {
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range)
    value = text.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return int32_t(uint32_t(uint64_t(value)));
}

// Hexadecimal digits taken as unsigned (clamped to 64 bits) and kept in 32 bits.
int32_t HexValue(std::string_view digits) {
  uint64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (result.ec == std::errc::result_out_of_range) value = std::numeric_limits<uint64_t>::max();
  return int32_t(uint32_t(value));
}

// Whether an unsigned decimal that does not fit a double is too large (rather than too
// small): the decimal exponent of its leading significant digit is positive.
bool TooLarge(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc())
      exponent = std::numeric_limits<int32_t>::max();  // saturate: only the sign matters
    if (negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t lead = mantissa.find_first_of("123456789");
  if (lead == std::string_view::npos) return false;
  const int64_t place = lead < point ? int64_t(point - lead - 1) : -int64_t(lead - point);
  return exponent + place > 0;
}

// A float as atof reads it in the C locale, narrowed to float.
float FloatValue(std::string_view text) {
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) value = TooLarge(text) ? HUGE_VAL : 0.0;
  return float(negative ? -value : value);
}

}  // namespace

const char* MtdTokenName(MtdToken token) { return kTokenNames[size_t(token)]; }

bool MtdInput::fill(size_t index) {
  if (at_end_) return false;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    index -= pos_;
    pos_ = 0;
  }
  while (end_ <= index) {
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // one token fills it
    const size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    if (got == 0) {
      if (std::ferror(file_)) read_error_ = errno ? errno : EIO;
      at_end_ = true;
      return false;
    }
    end_ += got;
  }
  return true;
}

size_t MtdInput::findNewline(size_t k) {
  for (;;) {
    if (peek(k) < 0) return std::string_view::npos;
    const char* from = buffer_.data() + pos_ + k;
    if (const void* found = std::memchr(from, '\n', end_ - pos_ - k))
      return k + size_t(static_cast<const char*>(found) - from);
    k = end_ - pos_;
  }
}

void MtdScanner::next(MtdLexeme* out) {
  for (;;) {
    const int c = input_.peek(0);
    out->line = line_;
    switch (c) {
      case -1:
        out->token = MtdToken::kEnd;
        return;
      case ' ':
      case '\t':
      case '\r':
        input_.advance(1);
        continue;
      case '\n':
        input_.advance(1);
        ++line_;
        continue;
      case '#':
        if (skipComment()) continue;
        break;  // a comment that the file ends before its newline is no comment
      case '"':
        scanQuoted(out);
        return;
      case '[':
        out->token = MtdToken::kOpen;
        input_.advance(1);
        return;
      case ']':
        out->token = MtdToken::kClose;
        input_.advance(1);
        return;
      default:
        if (IsAsciiLetter(c) || c == '_') {
          scanWord(out);
          return;
        }
        if ((IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') && scanNumber(out)) return;
        break;
    }
    // Every other byte is a token of its own that the grammar has no place for: NUL, controls,
    // and bytes of 128 or more alike.
    out->token = MtdToken::kUndefined;
    input_.advance(1);
    return;
  }
}

bool MtdScanner::skipComment() {
  const size_t newline = input_.findNewline(1);
  if (newline == std::string_view::npos) return false;
  input_.advance(newline + 1);
  ++line_;
  return true;
}

// Escapes give a newline, a tab, a quote or a backslash. A newline, or a backslash before any
// other character, is left out of the text (and written nowhere: the host owns its standard
// output); a newline there is not counted. The end of the file ends the input and the
// unfinished string with it.
void MtdScanner::scanQuoted(MtdLexeme* out) {
  input_.advance(1);
  out->text.clear();
  for (;;) {
    const int c = input_.peek(0);
    if (c < 0) {
      out->token = MtdToken::kEnd;
      out->line = line_;
      return;
    }
    if (c == '"') {
      input_.advance(1);
      out->token = MtdToken::kQuotedString;
      return;
    }
    if (c == '\n') {
      input_.advance(1);
      continue;
    }
    if (c == '\\') {
      const int escaped = input_.peek(1);
      if (escaped == 'n' || escaped == 't' || escaped == '"' || escaped == '\\') {
        out->text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : char(escaped);
        input_.advance(2);
      } else {
        input_.advance(1);
      }
      continue;
    }
    size_t run = 1;
    for (int d = input_.peek(run); d >= 0 && d != '"' && d != '\\' && d != '\n'; d = input_.peek(run)) ++run;
    out->text.append(input_.view(run));
    input_.advance(run);
  }
}

// A keyword or boolean word only when it is the whole word: longer words are identifiers.
void MtdScanner::scanWord(MtdLexeme* out) {
  size_t length = 1;
  while (IsWordChar(input_.peek(length))) ++length;
  const std::string_view word = input_.view(length);
  out->token = MtdToken::kIdentifier;
  for (const Keyword& k : kKeywords)
    if (word == k.text) out->token = k.token;
  if (out->token == MtdToken::kIdentifier) {
    for (const BooleanWord& b : kBooleanWords)
      if (EqualsIgnoringCase(word, b.text)) {
        out->token = MtdToken::kBoolValue;
        out->int_value = b.value;
      }
  }
  if (out->token == MtdToken::kIdentifier) out->text.assign(word);
  input_.advance(length);
}

size_t MtdScanner::countDigits(size_t from, bool hex) {
  size_t k = from;
  while (hex ? IsHexDigit(input_.peek(k)) : IsAsciiDigit(input_.peek(k))) ++k;
  return k - from;
}

// Integers (an optional sign and decimal digits, or 0x and hexadecimal digits, which take no
// sign) and floats (a point, an exponent or both). False when the text is no number at all:
// a sign or a point alone.
bool MtdScanner::scanNumber(MtdLexeme* out) {
  if (input_.peek(0) == '0' && input_.peek(1) == 'x' && IsHexDigit(input_.peek(2))) {
    const size_t digits = countDigits(2, true);
    out->token = MtdToken::kIntValue;
    out->int_value = HexValue(input_.view(2 + digits).substr(2));
    input_.advance(2 + digits);
    return true;
  }
  const size_t sign = input_.peek(0) == '+' || input_.peek(0) == '-' ? 1 : 0;
  const size_t whole = countDigits(sign, false);
  size_t length = sign + whole;
  bool is_float = false;
  if (input_.peek(length) == '.') {
    const size_t fraction = countDigits(length + 1, false);
    if (whole == 0 && fraction == 0) return false;
    length += 1 + fraction;
    is_float = true;
  } else if (whole == 0) {
    return false;
  }
  const int e = input_.peek(length);
  if (e == 'e' || e == 'E') {
    const size_t exponent_sign = input_.peek(length + 1) == '+' || input_.peek(length + 1) == '-' ? 1 : 0;
    const size_t exponent = countDigits(length + 1 + exponent_sign, false);
    if (exponent > 0) {
      length += 1 + exponent_sign + exponent;
      is_float = true;
    }
  }
  const std::string_view text = input_.view(length);
  if (is_float) {
    out->token = MtdToken::kFloatValue;
    out->float_value = FloatValue(text);
  } else {
    out->token = MtdToken::kIntValue;
    out->int_value = DecimalValue(text);
  }
  input_.advance(length);
  return true;
}

}  // namespace kivrel
