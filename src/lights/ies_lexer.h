// The tokens of IES photometric files.
//
// The text splits differently in its four parts: free label lines (files without an
// identification line), bracketed keywords, the rest of a keyword's line, and the numbers
// from "TILT" to the end. The lexer switches between them as the tokens pass, so the parser
// only ever sees tokens.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivrel {

// In the order in which messages list them.
enum class IesToken : uint8_t {
  kEnd,
  kUndefined,
  kIesna91,
  kIesna1995,
  kIesna2002,
  kKeyword,
  kKeywordValue,
  kWord,
  kTilt,
  kNone,
  kInclude,
  kLastValue,
  kEndOfLine,
  kInteger,
  kFloat,
  kCharacter,
  kEquals,
};
inline constexpr int kIesTokenCount = int(IesToken::kEquals) + 1;

// The name of a token in messages.
const char* IesTokenName(IesToken token);

struct IesLexeme {
  IesToken token = IesToken::kEnd;
  // Numbers: the value as a float, and for integers the value saturated to 64 bits.
  float number = 0.0f;
  int64_t integer = 0;
};

class IesLexer {
 public:
  explicit IesLexer(std::string_view text) : text_(text) {}

  IesLexeme next();
  // The line of the text the lexer has reached, counted from 1.
  unsigned line() const { return line_; }
  // The next count numbers are one list: the number that completes it (the first one when
  // count is 0 or below) comes as kLastValue.
  void countDown(int64_t count) {
    countdown_ = count;
    counting_ = true;
  }

 private:
  enum class Mode { kLabel, kKeyword, kKeywordValue, kData };

  IesLexeme labelToken();
  IesLexeme keywordToken();
  IesLexeme keywordValueToken();
  IesLexeme dataToken();
  IesLexeme number(size_t length, bool is_integer);

  bool atEnd() const { return pos_ >= text_.size(); }
  bool lookingAt(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
  // The length of a line end ("\n" or "\r\n") at the current position, 0 if there is none.
  size_t lineEndLength() const;
  // The length of a keyword ("[", optional "_", capitals, optional "_", "]") here, or 0.
  size_t keywordLength() const;
  // The length of a decimal number here, or 0; tells whether it is an integer.
  size_t numberLength(bool* is_integer) const;
  IesLexeme take(size_t length, IesToken token);

  std::string_view text_;
  size_t pos_ = 0;
  unsigned line_ = 1;
  Mode mode_ = Mode::kLabel;
  int64_t countdown_ = 0;
  bool counting_ = false;
};

}  // namespace kivrel
