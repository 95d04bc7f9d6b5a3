// The tokens of scene text, and the conversions of their values. Every conversion has the
// meaning that the C locale gives it, whatever locale the host has set: scene files written
// on one machine must read the same on any other.
#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "core/c_locale.h"
#include "ki/msg.h"
#include "ksf/parser.h"
#include "ksf/reader.h"

namespace kivrel {
namespace {

enum CharClass : uint8_t {
  kBlank = 1,       // ends a token outside quotes
  kSpecial = 2,     // needs a decision of its own while reading a token
  kQuoteStop = 4,   // needs a decision of its own inside quotes
  kNumberChar = 8,  // may be part of a number
  kSpace = 16,      // skipped before a number, as strtod skips it
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> table{};
  for (unsigned char c : {' ', '\t', '\n'}) table[c] |= kBlank | kSpecial;
  for (unsigned char c : {'#', '"', '\\', '\0'}) table[c] |= kSpecial;
  for (unsigned char c : {'"', '\\', '\0'}) table[c] |= kQuoteStop;
  for (unsigned char c = '0'; c <= '9'; ++c) table[c] |= kNumberChar;
  for (unsigned char c : {'.', 'e', 'E', '+', '-'}) table[c] |= kNumberChar;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] |= kSpace;
  return table;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline bool Is(int c, CharClass what) { return (kClasses[static_cast<unsigned char>(c)] & what) != 0; }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }

bool IsPlain(int c) { return !Is(c, kSpecial); }
bool IsQuotedPlain(int c) { return !Is(c, kQuoteStop); }
bool IsBlankOrNewline(int c) { return c == ' ' || c == '\t' || c == '\n'; }
bool IsNotNewline(int c) { return c != '\n'; }

void SkipRestOfLine(KsfReader& reader) {
  reader.takeWhile(IsNotNewline);
  reader.get();  // the newline, counted
}

// Reads the characters of one token after its first has been found. True when the token
// stood in quotes.
class TokenScan {
 public:
  TokenScan(KsfReader& reader, std::string& token, unsigned flags, size_t max_chars)
      : reader_(reader),
        token_(token),
        strip_quotes_(flags & kKsfStripQuotes),
        convert_backslashes_(flags & kKsfConvertBackslashes),
        max_chars_(max_chars) {}

  // Whether the token ended with its quotes still open: at the end of the input or a NUL.
  bool quoteOpen() const { return quoting_; }

  bool run() {
    for (;;) {
      if (full()) return quoted_;
      // Ordinary characters go in whole runs; only the few that decide something are taken
      // one at a time.
      if (max_chars_ == 0) reader_.takeWhile(quoting_ ? IsQuotedPlain : IsPlain, &token_);
      if (!step(reader_.get())) return quoted_;
    }
  }

 private:
  bool full() const { return max_chars_ != 0 && token_.size() >= max_chars_; }

  // Takes one character; false when it ends the token.
  bool step(int c) {
    switch (c) {
      case KsfReader::kEnd:
      case '\0':
        return false;
      case '\\':
        backslash();
        return true;
      case '"':
        return quote();
      case '#':
        if (quoting_ || escaped_quote_) break;
        // A comment glued to a token: the token goes on with the next line.
        SkipRestOfLine(reader_);
        return true;
      case ' ':
      case '\t':
      case '\n':
        if (!quoting_) return false;
        break;
      default:
        break;
    }
    token_.push_back(char(c));
    return true;
  }

  void backslash() {
    const int next = reader_.get();
    if (next == '"') {
      token_.push_back('"');
      escaped_quote_ = !escaped_quote_;
      return;
    }
    reader_.unget();  // does nothing at the end, which is never put back
    token_.push_back(convert_backslashes_ ? '/' : '\\');
  }

  // Closing is tested first: with quotes stripped, the second quote of "" finds the token
  // empty, and must close it rather than open another.
  bool quote() {
    if (quoting_) {
      if (!strip_quotes_) token_.push_back('"');
      return false;
    }
    if (token_.empty()) {
      quoting_ = quoted_ = true;
      if (!strip_quotes_) token_.push_back('"');
      return true;
    }
    token_.push_back('"');
    return true;
  }

  KsfReader& reader_;
  std::string& token_;
  const bool strip_quotes_;
  const bool convert_backslashes_;
  const size_t max_chars_;
  bool quoting_ = false;
  bool quoted_ = false;
  bool escaped_quote_ = false;
};

// The rare forms that std::from_chars does not give as strtod does: hexadecimal, and
// values beyond the range of a double (strtod's infinity or zero).
double StrtodC(std::string_view text) {
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, CLocale());
}

// The double rounded to the nearest float, as the conversion does; beyond the largest float
// by half a step or more it is infinite.
float NarrowToFloat(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(d) < kOverflow || std::isnan(d)) return float(d);
  return std::signbit(d) ? -INFINITY : INFINITY;
}

// atof on a token: the longest number at its start, 0 when there is none.
double ToDouble(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Is(text[i], kSpace)) ++i;
  const std::string_view rest = text.substr(i);
  const char* p = rest.data();
  const char* const end = p + rest.size();
  if (p != end && *p == '+') {
    ++p;  // from_chars takes no plus sign
    if (p != end && (*p == '+' || *p == '-')) return 0.0;
  }
  const char* digits = p + (p != end && *p == '-');
  if (end - digits >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return StrtodC(rest);
  double value = 0;
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) return StrtodC(rest);
  return result.ec == std::errc() ? value : 0.0;
}

// A plain decimal number at [begin, end) with an optional sign, converted whole; false when
// the characters are not exactly one such number or the value is out of a double's range.
bool ParseDecimal(const char* begin, const char* end, double* value) {
  const char* p = begin;
  if (p != end && *p == '+') {
    ++p;
    if (p != end && (*p == '-' || *p == '+')) return false;
  }
  const auto result = std::from_chars(p, end, *value, std::chars_format::general);
  return result.ec == std::errc() && result.ptr == end;
}

// strtol on a token, as atoi and atol read it: blanks, a sign, digits; saturated to the range
// of a long.
int64_t ParseLong(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Is(text[i], kSpace)) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const uint64_t limit = negative ? uint64_t(LONG_MAX) + 1 : uint64_t(LONG_MAX);
  uint64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + uint64_t(text[i] - '0');
    if (value > limit) {
      value = limit;
      while (i < text.size() && IsDigit(text[i])) ++i;
      break;
    }
  }
  return negative ? int64_t(0 - value) : int64_t(value);
}

size_t SkipDigits(std::string_view text, size_t i) {
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i;
}

// The end of a run of blanks in the window: what lies between two numbers.
const char* SkipWindowBlanks(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// Converts plain numbers between blanks straight from the reader's window, and stops at
// anything else: a number cut off by the window's end, a comment, a word, or a number glued
// to another character. The token path takes over there, so results are the same.
size_t ReadWindowFloats(KsfReader& reader, float* out, size_t n) {
  const std::string_view window = reader.window();
  const char* p = window.data();
  const char* const end = p + window.size();
  size_t got = 0;
  while (got < n) {
    const char* start = SkipWindowBlanks(p, end);
    if (start == end) {
      p = start;
      break;
    }
    const char* stop = start;
    while (stop != end && Is(*stop, kNumberChar)) ++stop;
    if (stop == end || !(*stop == ' ' || *stop == '\t' || *stop == '\n' || *stop == '\r')) break;
    double value;
    if (!ParseDecimal(start, stop, &value)) break;
    out[got++] = NarrowToFloat(value);
    p = stop;
  }
  reader.consume(size_t(p - window.data()));
  return got;
}

// One number through the token path; a token that is not a number is put back.
bool ReadTokenFloat(KsfContext& context, float* out) {
  KsfReader& reader = *context.reader;
  KsfSkipSpace(reader);
  reader.startRecording();
  KsfReadToken(context, kKsfRaw);
  if (!KsfIsNumber(context.token)) {
    reader.endRecording(!reader.recorded().empty());
    return false;
  }
  reader.endRecording(false);
  *out = KsfToFloat(context.token);
  return true;
}

}  // namespace

int KsfTokenCodeOf(std::string_view token) {
  static constexpr std::string_view kWords[] = {"yes", "no", "on", "off", "true", "false"};
  if (token == "{") return kKsfOpen;
  if (token == "}") return kKsfClose;
  for (int i = 0; i < 6; ++i)
    if (token == kWords[i]) return i;
  if (token.empty()) return kKsfEmpty;
  if (token.front() == '"' && token.back() == '"') return kKsfQuoted;
  if (token.starts_with("/*")) return kKsfSlashStar;
  return kKsfWord;
}

bool KsfIsNumber(std::string_view token) {
  size_t i = 0;
  while (i < token.size() && Is(token[i], kSpace)) ++i;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
  const size_t integer = i;
  i = SkipDigits(token, i);
  bool digits = i > integer;
  if (i < token.size() && token[i] == '.') {
    const size_t fraction = ++i;
    i = SkipDigits(token, i);
    digits = digits || i > fraction;
  }
  if (!digits) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    const size_t exponent = i;
    i = SkipDigits(token, i);
    if (i == exponent) return false;
  }
  while (i < token.size() && Is(token[i], kSpace)) ++i;
  return i == token.size();
}

int KsfSkipSpace(KsfReader& reader) {
  for (;;) {
    reader.takeWhile(IsBlankOrNewline);
    const int c = reader.peek();
    if (c != '#') return c;
    reader.takeWhile(IsNotNewline);
  }
}

int KsfReadToken(KsfContext& context, unsigned flags, size_t max_chars) {
  KsfReader& reader = *context.reader;
  std::string& token = context.token;
  token.clear();
  const int first = KsfSkipSpace(reader);
  // The line of the token's first character, not of the blank lines before it.
  context.line = reader.line();
  if (first == KsfReader::kEnd) return kKsfEmpty;
  TokenScan scan(reader, token, flags, max_chars);
  const bool quoted = scan.run();
  if (scan.quoteOpen() && KsfAtInputEnd(context)) KsfReportCut(context, context.line, "quoted text");
  // A token that stood in quotes keeps its code when its quotes are stripped, so that ""
  // is not the end of the input and "}" does not close a block.
  if (quoted && (flags & kKsfStripQuotes)) return kKsfQuoted;
  return KsfTokenCodeOf(token);
}

void KsfReportCut(KsfContext& context, uint32_t line, std::string_view what) {
  const KsfReader& reader = *context.reader;
  if (context.cut || reader.kind() == KsfInputKind::kString) return;
  context.cut = true;
  KiMsgError("[ksf] %s line %u: unexpected end-of-file in %.*s", reader.name().c_str(), line + 1,
             int(what.size()), what.data());
}

bool KsfAtInputEnd(KsfContext& context) {
  KsfReader& reader = *context.reader;
  return !reader.failed() && reader.atEnd();
}

float KsfToFloat(std::string_view number) { return NarrowToFloat(ToDouble(number)); }

int32_t KsfToInt(std::string_view token) { return int32_t(uint32_t(uint64_t(ParseLong(token)))); }

uint32_t KsfToUInt(std::string_view token) { return uint32_t(uint64_t(ParseLong(token))); }

bool KsfToBool(const KsfContext& context, std::string_view token) {
  switch (KsfTokenCodeOf(token)) {
    case kKsfYes:
    case kKsfOn:
    case kKsfTrue:
      return true;
    case kKsfNo:
    case kKsfOff:
    case kKsfFalse:
      return false;
    default:
      break;
  }
  if (!token.empty() && IsDigit(token.front())) return ToDouble(token) != 0.0;
  KiMsgError("[ksf] line %u: unknown boolean token", KsfLine(context));
  return false;
}

size_t KsfReadFloats(KsfContext& context, float* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    done += ReadWindowFloats(*context.reader, out + done, n - done);
    if (done == n || !ReadTokenFloat(context, out + done)) break;
    ++done;
  }
  return done;
}

}  // namespace kivrel
