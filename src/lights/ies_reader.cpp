// A recursive-descent parser over the tokens of ies_lexer.h. Each rule takes the tokens it
// accepts and stores what they say into the profile; the first token that no rule accepts
// ends the read with a message that lists what would have been accepted there.
#include "lights/ies_reader.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>

#include "core/paths.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "lights/ies_lexer.h"

namespace kivrel {
namespace {

using enum IesToken;

class TokenSet {
 public:
  TokenSet(std::initializer_list<IesToken> tokens) {
    for (IesToken t : tokens) bits_ |= 1u << int(t);
  }
  bool has(IesToken t) const { return (bits_ >> int(t)) & 1u; }

  // "syntax error, unexpected X", with ", expecting A or B ..." when one to four kinds would do.
  std::string syntaxError(IesToken unexpected) const {
    std::string text = std::string("syntax error, unexpected ") + IesTokenName(unexpected);
    int count = std::popcount(bits_);
    if (count < 1 || count > 4) return text;
    const char* joiner = ", expecting ";
    for (int t = 0; t < kIesTokenCount; ++t) {
      if (!has(IesToken(t))) continue;
      text += joiner;
      text += IesTokenName(IesToken(t));
      joiner = " or ";
    }
    return text;
  }

 private:
  uint32_t bits_ = 0;
};

const TokenSet kListValue = {kLastValue, kInteger, kFloat};
const TokenSet kFloatValue = {kInteger, kFloat};
const TokenSet kIntegerValue = {kInteger};
const TokenSet kIgnored = {kInteger, kFloat, kCharacter};

class IesParser {
 public:
  IesParser(std::string_view text, const char* file_name, PhotometryIES* profile)
      : lexer_(text), file_name_(file_name ? file_name : "(null)"), profile_(*profile) {}

  bool file() { return header() && tilt() && photometry() && ignored(); }

  // Messages quote the line the lexer has reached.
  bool fail(const std::string& reason) {
    KiMsgError("[ies] (%s:%u) %s", file_name_, lexer_.line(), reason.c_str());
    return false;
  }

 private:
  IesToken peek() {
    if (!have_lookahead_) {
      lookahead_ = lexer_.next();
      have_lookahead_ = true;
    }
    return lookahead_.token;
  }
  IesLexeme take() {
    peek();
    have_lookahead_ = false;
    return lookahead_;
  }
  // Takes the next token when the set holds it; otherwise reports it.
  bool accept(const TokenSet& accepted, IesLexeme* out = nullptr) {
    IesToken t = peek();
    if (!accepted.has(t)) return fail(accepted.syntaxError(t));
    IesLexeme lexeme = take();
    if (out) *out = lexeme;
    return true;
  }

  bool header();
  bool keywordLines();
  bool keywordLine();
  bool labelLines();
  bool tilt();
  bool tiltBlock();
  bool photometry();
  bool photometricHeader();
  bool storeCounts(int64_t vertical, int64_t horizontal);
  bool ignored();
  bool integer(int64_t* value);
  bool real(float* value);
  bool fixedList(int64_t count, std::vector<float>* list);

  IesLexer lexer_;
  IesLexeme lookahead_;
  bool have_lookahead_ = false;
  const char* file_name_;
  PhotometryIES& profile_;
};

int32_t Saturate32(int64_t v) {
  return int32_t(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A file opens with an identification line and keyword lines, with free text lines, or with
// "TILT" itself.
bool IesParser::header() {
  switch (peek()) {
    case kIesna91:
      profile_.format_name = ks::IESNA_LM_63_1991;
      break;
    case kIesna1995:
      profile_.format_name = ks::IESNA_LM_63_1995;
      break;
    case kIesna2002:
      profile_.format_name = ks::IESNA_LM_63_2002;
      break;
    case kWord:
    case kEndOfLine:
      return labelLines();
    case kTilt:
      return true;
    default:
      return fail(TokenSet{kIesna91, kIesna1995, kIesna2002, kWord, kTilt, kEndOfLine}.syntaxError(peek()));
  }
  take();
  return keywordLines();
}

// At least one; the lines end where something else begins, which "TILT" must then be.
bool IesParser::keywordLines() {
  if (!keywordLine()) return false;
  while (peek() == kKeyword || peek() == kEndOfLine)
    if (!keywordLine()) return false;
  return true;
}

bool IesParser::keywordLine() {
  IesLexeme first;
  if (!accept({kKeyword, kEndOfLine}, &first)) return false;
  if (first.token == kEndOfLine) return true;
  if (peek() == kKeywordValue) {
    take();
    return accept({kEndOfLine});
  }
  return accept({kKeywordValue, kEndOfLine});
}

bool IesParser::labelLines() {
  while (peek() == kWord || peek() == kEndOfLine) {
    while (peek() == kWord) take();
    if (!accept({kWord, kEndOfLine})) return false;
  }
  return true;
}

bool IesParser::tilt() {
  if (!accept({kTilt}) || !accept({kEquals})) return false;
  if (peek() == kNone) {
    take();
    return true;
  }
  return accept({kNone, kInclude}) && tiltBlock();
}

// Read inline: the lamp-to-luminaire geometry, the pair count, the angles and the factors.
bool IesParser::tiltBlock() {
  int64_t geometry = 0, count = 0;
  if (!integer(&geometry) || !integer(&count)) return false;
  if (count < 0) return fail("negative number of tilt angles");
  if (count > std::numeric_limits<int32_t>::max()) return fail("too many tilt angles");
  profile_.tilt_geometry = Saturate32(geometry);
  profile_.tilt_count = int32_t(count);
  return fixedList(count, &profile_.tilt_angles) && fixedList(count, &profile_.tilt_factors);
}

bool IesParser::photometry() {
  if (!photometricHeader()) return false;
  PhotometryIES& p = profile_;
  if (!fixedList(p.vertical_count, &p.vertical_angles) ||
      !fixedList(p.horizontal_count, &p.horizontal_angles) || !fixedList(p.value_count, &p.candela))
    return false;
  p.peak_candela = p.candela.empty() ? 0.0f : *std::max_element(p.candela.begin(), p.candela.end());
  return true;
}

bool IesParser::photometricHeader() {
  PhotometryIES& p = profile_;
  int64_t lamps = 0, vertical = 0, horizontal = 0, type = 0, units = 0;
  bool read = integer(&lamps) && real(&p.lumens_per_lamp) && real(&p.candela_multiplier) &&
              integer(&vertical) && integer(&horizontal) && integer(&type) && integer(&units) &&
              real(&p.width) && real(&p.length) && real(&p.height) && real(&p.ballast_factor) &&
              real(&p.ballast_lamp_factor) && real(&p.input_watts);
  if (!read || !storeCounts(vertical, horizontal)) return false;
  p.lamp_count = Saturate32(lamps);
  p.photometric_type = Saturate32(type);
  p.units_type = Saturate32(units);
  if (p.format_name.empty()) p.format_name = ks::IESNA_LM_63_1986;
  p.intensity_scale = p.candela_multiplier * p.ballast_factor * p.ballast_lamp_factor / kCandelaPerWatt;
  if (p.ballast_lamp_factor != 1.0f)
    KiMsgWarning("[ies] (%s:%u) %s", file_name_, lexer_.line(),
                 "Ballast-Lamp Photometric Factor should be incorporated in Ballast Factor");
  return true;
}

// Evaluation needs an angle of each kind and a value for every pair, so counts are refused
// before any list is read; the lists themselves grow only as their values arrive.
bool IesParser::storeCounts(int64_t vertical, int64_t horizontal) {
  if (vertical < 1) return fail("number of vertical angles " + std::to_string(vertical) + " is below 1");
  if (horizontal < 1)
    return fail("number of horizontal angles " + std::to_string(horizontal) + " is below 1");
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (vertical > kMax || horizontal > kMax || vertical * horizontal > kMax)
    return fail("too many candela values: " + std::to_string(vertical) + " vertical times " +
                std::to_string(horizontal) + " horizontal angles");
  profile_.vertical_count = int32_t(vertical);
  profile_.horizontal_count = int32_t(horizontal);
  profile_.value_count = int32_t(vertical * horizontal);
  return true;
}

// Numbers may follow the candela values; nothing else may.
bool IesParser::ignored() {
  while (kIgnored.has(peek())) take();
  return accept({kEnd});
}

bool IesParser::integer(int64_t* value) {
  IesLexeme lexeme;
  if (!accept(kIntegerValue, &lexeme)) return false;
  *value = lexeme.integer;
  return true;
}

bool IesParser::real(float* value) {
  IesLexeme lexeme;
  if (!accept(kFloatValue, &lexeme)) return false;
  *value = lexeme.number;
  return true;
}

bool IesParser::fixedList(int64_t count, std::vector<float>* list) {
  lexer_.countDown(count);
  for (IesLexeme lexeme; accept(kListValue, &lexeme);) {
    list->push_back(lexeme.number);
    if (lexeme.token == kLastValue) return true;
  }
  return false;
}

bool ReadStream(std::FILE* stream, std::string* text) {
  char chunk[65536];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, stream)) text->append(chunk, n);
  return !std::ferror(stream);
}

}  // namespace

bool ReadIesText(std::string_view text, const char* file_name, PhotometryIES* profile) {
  IesParser parser(text, file_name, profile);
  try {
    return parser.file();
  } catch (const std::bad_alloc&) {
    return parser.fail("memory exhausted");
  }
}

bool ReadIesFile(std::FILE* stream, const char* file_name, PhotometryIES* profile) {
  std::string text;
  try {
    if (!ReadStream(stream, &text)) {
      KiMsgError("[ies] (%s:%u) %s", file_name ? file_name : "(null)", 1u, "cannot read the file");
      return false;
    }
  } catch (const std::bad_alloc&) {
    KiMsgError("[ies] (%s:%u) %s", file_name ? file_name : "(null)", 1u, "memory exhausted");
    return false;
  }
  return ReadIesText(text, file_name, profile);
}

std::unique_ptr<Photometry> ReadPhotometry(std::FILE* stream, const char* file_name) {
  auto profile = std::make_unique<PhotometryIES>();
  if (!ReadIesFile(stream, file_name, profile.get())) return std::make_unique<PhotometryNULL>();
  KiMsgDebug("[photometric] %s (%s type %s)", file_name ? file_name : "(null)", profile->format_name.c_str(),
             PhotometricTypeLetter(profile->photometric_type));
  return profile;
}

namespace {

// A FIFO or a device is refused before it is opened: the light's set-up would wait on it for ever.
std::FILE* OpenRegular(const char* path) {
  if (IsSpecialFile(path)) {
    KiMsgError("[photometric] %s is not a regular file", path);
    return nullptr;
  }
  return std::fopen(path, "r");
}

}  // namespace

std::FILE* OpenPhotometricFile(const char* name, const char* search_path, std::string* found) {
  if (!name || !*name) return nullptr;
  if (std::FILE* f = OpenRegular(name)) {
    *found = name;
    return f;
  }
  // The joined path grows to whatever the entry and the name need.
  const std::string list = ExpandEnvVars(search_path);
  std::string entry;
  for (const char* rest = list.c_str(); const int used = NextPath(rest, &entry); rest += used) {
    std::string path = entry;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    if (std::FILE* f = OpenRegular(path.c_str())) {
      *found = std::move(path);
      return f;
    }
  }
  return nullptr;
}

}  // namespace kivrel
