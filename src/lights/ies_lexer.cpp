/*
 * Cuts the text of an IES file into tokens, one for each call of next(), which hands over to the
 * routine for the current mode. Reading starts in label mode. An identification word moves it to
 * keyword mode, which alternates with value mode for the rest of a keyword's line, and "TILT"
 * moves it to data mode, which it never leaves. The routines share the position, the line count
 * and the countdown that marks the end of a number list. At the end of the text they return the
 * default lexeme, kEnd.
 */
#include "lights/ies_lexer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace kivrel {
namespace {

// Indexed by the value of IesToken, so the order must match the enum. One name too many does not
// compile, but one too few leaves a null pointer in the last place.
constexpr const char* kTokenNames[kIesTokenCount] = {
    "end of file",
    "$undefined",
    "IESNA91",
    "IESNA:LM-63-1995",
    "IESNA:LM-63-2002",
    "keyword",
    "keyword value",
    "word",
    "TILT",
    "NONE",
    "INCLUDE",
    "last float array value",
    "end of line",
    "integer value",
    "float value",
    "character",
    "'='",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }
// '=' separates words too, so "TILT=NONE" gives the word "TILT"; the '=' stays unread and data
// mode then returns it as kEquals.
bool IsLabelSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '='; }

// A start at or past the end of s gives 0, so callers can pass a position they have not checked.
size_t DigitsAt(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && IsDigit(s[at + n])) ++n;
  return n;
}

// A number whose exponent is too large for a float is infinite, or zero when it is negative.
float OutOfRange(std::string_view text) {
  bool negative = text.front() == '-';
  size_t e = text.find_first_of("eE");
  // The sign after the 'e' tells the two cases apart: "1e50" becomes infinity, "-1e50" minus
  // infinity and "1e-60" zero.
  bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
  float magnitude = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  return negative ? -magnitude : magnitude;
}

float ParseFloat(std::string_view text) {
  // std::from_chars accepts a leading '-' but no '+', so a '+' is cut off first. The text must not
  // be empty; numberLength guarantees at least one digit.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  float value = 0.0f;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  return error == std::errc::result_out_of_range ? OutOfRange(text) : value;
}

// Saturates instead of failing: 99999999999999999999 has 20 digits and becomes
// 9223372036854775807, the largest 64-bit value.
int64_t ParseInteger(std::string_view text) {
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  if (error != std::errc::result_out_of_range) return value;
  return text.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

const char* IesTokenName(IesToken token) { return kTokenNames[int(token)]; }

IesLexeme IesLexer::next() {
  switch (mode_) {
    case Mode::kLabel:
      return labelToken();
    case Mode::kKeyword:
      return keywordToken();
    case Mode::kKeywordValue:
      return keywordValueToken();
    case Mode::kData:
      return dataToken();
  }
  return {};
}

size_t IesLexer::lineEndLength() const {
  if (lookingAt("\n")) return 1;
  return lookingAt("\r\n") ? 2 : 0;
}

// Moves past a token and counts the line ends in it. The routines that step over blanks with
// ++pos_ test for a line end first, so no '\n' goes by uncounted.
IesLexeme IesLexer::take(size_t length, IesToken token) {
  for (size_t i = 0; i < length; ++i) line_ += text_[pos_ + i] == '\n';
  pos_ += length;
  return {token};
}

// Any line of words is a label line; the identification lines and "TILT" stand out only when
// they are a whole word.
IesLexeme IesLexer::labelToken() {
  while (!atEnd()) {
    if (size_t eol = lineEndLength()) return take(eol, IesToken::kEndOfLine);
    if (IsLabelSeparator(text_[pos_])) {
      ++pos_;
      continue;
    }
    size_t n = 0;
    while (pos_ + n < text_.size() && !IsLabelSeparator(text_[pos_ + n])) ++n;
    std::string_view word = text_.substr(pos_, n);
    IesToken token = IesToken::kWord;
    if (word == "IESNA91") token = IesToken::kIesna91;
    if (word == "IESNA:LM-63-1995") token = IesToken::kIesna1995;
    if (word == "IESNA:LM-63-2002") token = IesToken::kIesna2002;
    if (word == "TILT") token = IesToken::kTilt;
    if (token == IesToken::kTilt) mode_ = Mode::kData;
    // The range test relies on the three identification tokens standing next to each other in the
    // enum.
    if (token >= IesToken::kIesna91 && token <= IesToken::kIesna2002) mode_ = Mode::kKeyword;
    return take(n, token);
  }
  return {};
}

// "[TEST]" gives 6 and "[_ABC_]" gives 7, while "[test]" gives 0, and its '[' then comes out as
// kUndefined.
size_t IesLexer::keywordLength() const {
  size_t at = pos_;
  if (at >= text_.size() || text_[at] != '[') return 0;
  ++at;
  if (at < text_.size() && text_[at] == '_') ++at;
  size_t capitals = 0;
  while (at + capitals < text_.size() && IsCapital(text_[at + capitals])) ++capitals;
  if (capitals == 0) return 0;
  at += capitals;
  if (at < text_.size() && text_[at] == '_') ++at;
  if (at >= text_.size() || text_[at] != ']') return 0;
  return at + 1 - pos_;
}

IesLexeme IesLexer::keywordToken() {
  while (!atEnd()) {
    // Line ends are counted but not returned here, so the parser sees no blank lines between
    // keywords. The one that closes a keyword's own line comes from keywordValueToken.
    if (size_t eol = lineEndLength()) {
      take(eol, IesToken::kEndOfLine);
      continue;
    }
    char c = text_[pos_];
    if (c == ' ' || c == '\t') {
      ++pos_;
      continue;
    }
    if (size_t n = keywordLength()) {
      mode_ = Mode::kKeywordValue;
      return take(n, IesToken::kKeyword);
    }
    // A prefix is enough here, unlike in label mode, where "TILT" must be a whole word.
    if (lookingAt("TILT")) {
      mode_ = Mode::kData;
      return take(4, IesToken::kTilt);
    }
    return take(1, c == '=' ? IesToken::kEquals : IesToken::kUndefined);
  }
  return {};
}

IesLexeme IesLexer::keywordValueToken() {
  while (!atEnd()) {
    if (size_t eol = lineEndLength()) {
      mode_ = Mode::kKeyword;
      return take(eol, IesToken::kEndOfLine);
    }
    if (text_[pos_] == '\r') {
      ++pos_;
      continue;
    }
    // Stops at '\r' as well, so that a following "\r\n" is still seen as one line end. The value
    // is at least one character long, and blanks count as part of it.
    size_t n = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] != '\r' && text_[pos_ + n] != '\n') ++n;
    return take(n, IesToken::kKeywordValue);
  }
  return {};
}

// Digits with an optional decimal point (with digits on at least one side), then an optional
// exponent; an exponent without digits is not part of the number.
size_t IesLexer::numberLength(bool* is_integer) const {
  size_t at = pos_;
  if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
  size_t whole = DigitsAt(text_, at);
  at += whole;
  size_t fraction = 0;
  bool point = at < text_.size() && text_[at] == '.';
  if (point) fraction = DigitsAt(text_, at + 1);
  // A sign or a point alone is no number, and *is_integer is then left as it was.
  if (whole == 0 && fraction == 0) return 0;
  if (point) at += 1 + fraction;
  bool exponent = false;
  if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
    size_t sign = at + 1 < text_.size() && (text_[at + 1] == '+' || text_[at + 1] == '-') ? 1 : 0;
    // "1.5e3" is a number of 5 characters. In "2e" no digits follow the 'e', so only "2" is taken,
    // as an integer, and the 'e' is left for the next token.
    size_t digits = DigitsAt(text_, at + 1 + sign);
    if (digits > 0) {
      at += 1 + sign + digits;
      exponent = true;
    }
  }
  *is_integer = !point && !exponent;
  return at - pos_;
}

IesLexeme IesLexer::number(size_t length, bool is_integer) {
  std::string_view text = text_.substr(pos_, length);
  IesToken token = is_integer ? IesToken::kInteger : IesToken::kFloat;
  if (counting_) {
    // After countDown(3) the numbers meet 3, 2 and 1, and the third becomes kLastValue. The kind
    // is fixed as the number is read, so countDown must be called before next() reaches the list.
    if (countdown_ <= 1) {
      token = IesToken::kLastValue;
      counting_ = false;
    }
    --countdown_;
  }
  IesLexeme lexeme = take(length, token);
  // Integers carry the float value too, so that lists and real fields can accept "45" as well as
  // "45.0".
  lexeme.number = ParseFloat(text);
  if (is_integer) lexeme.integer = ParseInteger(text);
  return lexeme;
}

IesLexeme IesLexer::dataToken() {
  while (!atEnd()) {
    // Line ends, like blanks and commas, only separate values in this mode, so a list may run over
    // several lines.
    if (size_t eol = lineEndLength()) {
      take(eol, IesToken::kEndOfLine);
      continue;
    }
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos_;
      continue;
    }
    bool is_integer = false;
    if (size_t n = numberLength(&is_integer)) return number(n, is_integer);
    if (lookingAt("NONE")) return take(4, IesToken::kNone);
    if (lookingAt("INCLUDE")) return take(7, IesToken::kInclude);
    return take(1, c == '=' ? IesToken::kEquals : IesToken::kCharacter);
  }
  return {};
}

}  // namespace kivrel
