// The tokens of scene text and the conversions of their values: quoting, backslashes,
// comments, line numbers, numbers in the C locale's meaning, and the fast path of float lists.
#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/decimal_comma.h"
#include "ksf/ksf_files.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "scene/log_capture.h"
#include "scene/universe.h"

namespace kivrel::testing {
namespace {

// Scene text in memory with the context that parses it.
struct Text {
  // The context points at the reader inside the same object, so a copied or moved context would
  // still refer to the original's reader.
  explicit Text(std::string_view text) : reader(text) {
    context.universe = TheUniverse();
    context.reader = &reader;
  }
  KsfReader reader;
  KsfContext context;
};

class TokensTest : public LoggedTest {};

TEST_F(TokensTest, ReadsTokensAsTheLexicalRulesSay) {
  // Tokens and codes run in parallel and need equal lengths, as the loop indexes both by the token
  // count. With kKsfRaw the quotes and backslashes stay; with kKsfText the enclosing quotes go and
  // a backslash becomes a slash. An escaped quote loses its backslash under both flags. The six
  // boolean words have the codes 0 to 5 in the order of the first case.
  const struct {
    const char* text;
    unsigned flags;
    std::vector<std::string> tokens;
    std::vector<int> codes;
  } kCases[] = {
      {"yes no on off true false { } word 1.5",
       kKsfRaw,
       {"yes", "no", "on", "off", "true", "false", "{", "}", "word", "1.5"},
       {0, 1, 2, 3, 4, 5, kKsfOpen, kKsfClose, kKsfWord, kKsfWord}},
      {"\"a b\" /*x \"", kKsfRaw, {"\"a b\"", "/*x", "\""}, {kKsfQuoted, kKsfSlashStar, kKsfQuoted}},
      // "" is the empty string, and a stripped "}" or "yes" is text, not a brace or a word.
      {"\"\" next \"}\" \"yes\"",
       kKsfText,
       {"", "next", "}", "yes"},
       {kKsfQuoted, kKsfWord, kKsfQuoted, kKsfQuoted}},
      {"\"\"\"\" x", kKsfRaw, {"\"\"", "\"\"", "x"}, {kKsfQuoted, kKsfQuoted, kKsfWord}},
      {"\"a\nb\" \"#no comment\"", kKsfText, {"a\nb", "#no comment"}, {kKsfQuoted, kKsfQuoted}},
      {"C:\\dir\\f.ksf", kKsfText, {"C:/dir/f.ksf"}, {kKsfWord}},
      {"C:\\dir\\f.ksf", kKsfRaw, {"C:\\dir\\f.ksf"}, {kKsfWord}},
      {"\"say \\\"hi\\\"\"", kKsfText, {"say \"hi\""}, {kKsfQuoted}},
      {"a\\\"#b c", kKsfRaw, {"a\"#b", "c"}, {kKsfWord, kKsfWord}},  // an escaped quote keeps the '#'
      {"ab\"cd e\"", kKsfRaw, {"ab\"cd", "e\""}, {kKsfWord, kKsfWord}},
      {"abc#comment\ndef ghi # end", kKsfRaw, {"abcdef", "ghi"}, {kKsfWord, kKsfWord}},
      {"# only\n\t  # comments\n", kKsfRaw, {}, {}},
      {"a\r\nb\r\n", kKsfRaw, {"a", "b"}, {kKsfWord, kKsfWord}},
      {"\"unterminated\\", kKsfText, {"unterminated/"}, {kKsfQuoted}},  // the end is never put back
  };
  for (const auto& c : kCases) {
    Text text(c.text);
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(KsfReadToken(text.context, c.flags), c.codes[i]) << c.text << " #" << i;
      EXPECT_EQ(text.context.token, c.tokens[i]) << c.text << " #" << i;
    }
    // Asked twice, because reading at the end has to give the same answer again.
    EXPECT_EQ(KsfReadToken(text.context, c.flags), kKsfEmpty) << c.text;
    EXPECT_EQ(KsfReadToken(text.context, c.flags), kKsfEmpty) << c.text;
  }
}

TEST_F(TokensTest, NulIsAnEmptyTokenAndLongTokensHaveNoLimit) {
  // The explicit length keeps the bytes after the NUL, where a plain C string would stop. The NUL
  // ends the token "a" and is consumed, so the next token is "b".
  const std::string nul("a\0b", 3);
  Text text(nul);
  EXPECT_EQ(KsfReadToken(text.context, kKsfRaw), kKsfWord);
  EXPECT_EQ(KsfReadToken(text.context, kKsfRaw), kKsfWord);
  EXPECT_EQ(text.context.token, "b");
  // A NUL with nothing before it gives kKsfEmpty, the same code as the end of the text, yet "x"
  // can still be read after it.
  const std::string lone("\0 x", 3);
  Text alone(lone);
  EXPECT_EQ(KsfReadToken(alone.context, kKsfRaw), kKsfEmpty);
  EXPECT_EQ(KsfReadToken(alone.context, kKsfRaw), kKsfWord);

  const std::string word(100000, 'w');
  const std::string quoted = "\"" + std::string(70000, ' ') + "\"";
  const std::string all = word + " " + quoted + " Bxyz";
  Text long_text(all);
  EXPECT_EQ(KsfReadToken(long_text.context, kKsfRaw), kKsfWord);
  EXPECT_EQ(long_text.context.token, word);
  EXPECT_EQ(KsfReadToken(long_text.context, kKsfText), kKsfQuoted);
  EXPECT_EQ(long_text.context.token, std::string(70000, ' '));
  // The last argument limits the token to one character: "Bxyz" gives "B", and the rest stays for
  // the next read.
  EXPECT_EQ(KsfReadToken(long_text.context, kKsfRaw, 1), kKsfWord);
  EXPECT_EQ(long_text.context.token, "B");
  EXPECT_EQ(KsfReadToken(long_text.context, kKsfRaw), kKsfWord);
  EXPECT_EQ(long_text.context.token, "xyz");
}

TEST_F(TokensTest, EachTokenCarriesTheLineItBeginsOn) {
  Text text("a\n\n# comment\n  b \"c\nd\" e#glued\nf\ng");
  const struct {
    const char* token;
    uint32_t line;
  } kExpected[] = {{"a", 0}, {"b", 3}, {"c\nd", 3}, {"e", 4}, {"g", 6}};
  // "e" is glued to the comment, so it goes on with "f" of the next line.
  for (const auto& e : kExpected) {
    KsfReadToken(text.context, kKsfText);
    EXPECT_EQ(text.context.line, e.line) << e.token;
    if (std::string_view(e.token) == "e") {
      EXPECT_EQ(text.context.token, "ef");
    } else {
      EXPECT_EQ(text.context.token, e.token);
    }
    // context.line counts from 0, while KsfLine gives the number counted from 1.
    EXPECT_EQ(KsfLine(text.context), e.line + 1);
  }
}

TEST_F(TokensTest, RecognisesNumbers) {
  // Spaces around a number are accepted, but a digit is needed in the mantissa, and another after
  // an "e". Hexadecimal, "inf" and "nan" are refused although strtod takes them, so this check is
  // stricter than KsfToFloat, which reads "0x10" as 16.
  for (const char* yes : {"0", "-1", "+2", "1.", ".5", "-.5e-3", "1e5", "1E+05", " 7 ", "00.100"})
    EXPECT_TRUE(KsfIsNumber(yes)) << yes;
  for (const char* no :
       {"", ".", "-", "+-1", "e5", "1e", "1e+", "0x10", "inf", "nan", "1.2.3", "1 2", "1f", "--1"})
    EXPECT_FALSE(KsfIsNumber(no)) << no;
}

TEST_F(TokensTest, ConvertsAsTheCLocaleDoes) {
  const struct {
    const char* text;
    float value;
  } kFloats[] = {
      {"0.1", 0.1f},
      {"-2.5e-3", -2.5e-3f},
      {"+.5", 0.5f},
      {"1.", 1.0f},
      {"0.100000001", 0.1f},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"1e-400", 0.0f},
      {"3.4028235e38", 3.4028235e38f},
      {"1e-45", 1e-45f},  // a subnormal float
      // Just above the midpoint of 1 and the next float, but its nearest double is the midpoint:
      // atof and then rounding to float gives 1, a direct float conversion would not.
      {"1.0000000596046447753906251", 1.0f},
      {"0x10", 16.0f},
      {"12abc", 12.0f},
      {"abc", 0.0f},
  };
  // Comparing bits leaves no room for a last-place rounding difference and tells -0 from 0, which
  // == would not.
  for (const auto& c : kFloats)
    EXPECT_EQ(std::bit_cast<uint32_t>(KsfToFloat(c.text)), std::bit_cast<uint32_t>(c.value)) << c.text;
  EXPECT_TRUE(std::signbit(KsfToFloat("-0")));

  // Values beyond 32 bits keep their low 32 bits: 4000000000 - 4294967296 = -294967296. The
  // saturated cases rest on a 64-bit long, whose maximum has low bits all ones (-1) and whose
  // minimum has them all zero (0).
  const struct {
    const char* text;
    int32_t i;
    uint32_t u;
  } kIntegers[] = {
      {"42", 42, 42},
      {"  -7", -7, 4294967289u},
      {"+5x", 5, 5},
      {"abc", 0, 0},
      {"4000000000", -294967296, 4000000000u},
      {"99999999999999999999", -1, 4294967295u},  // strtol saturates, the narrowing wraps
      {"-99999999999999999999", 0, 0},
      {"-1", -1, 4294967295u},
  };
  for (const auto& c : kIntegers) {
    EXPECT_EQ(KsfToInt(c.text), c.i) << c.text;
    EXPECT_EQ(KsfToUInt(c.text), c.u) << c.text;
  }
}

TEST_F(TokensTest, BooleanTokens) {
  Text text("");
  text.context.line = 6;
  // The words are case-sensitive, so "YES" is an error. A leading number is enough, as in "2abc".
  // "1e-50" is true although it would be 0 as a float, so the value must not be narrowed before
  // the test. An unknown token gives false along with the error.
  const struct {
    const char* token;
    bool value;
    bool error;
  } kCases[] = {
      {"yes", true, false},  {"on", true, false},     {"true", true, false},  {"no", false, false},
      {"off", false, false}, {"false", false, false}, {"1", true, false},     {"0.0", false, false},
      {"2abc", true, false}, {"0x1", true, false},    {"1e-50", true, false}, {"YES", false, true},
      {"-1", false, true},   {"", false, true},
  };
  for (const auto& c : kCases) {
    // The message is the same for every bad token, so earlier ones are dropped before counting.
    Forget();
    EXPECT_EQ(KsfToBool(text.context, c.token), c.value) << c.token;
    EXPECT_EQ(Errors("[ksf] line 7: unknown boolean token"), c.error ? 1 : 0) << c.token;
  }
}

TEST_F(TokensTest, FloatListsStopInFrontOfTheFirstOtherToken) {
  // A token counts only as a whole: in "1 2 3}" the last token is "3}", so the list ends after 2
  // and the 3 is not lost. A list also ends when the requested count is reached, leaving "4"
  // unread in the case that asks for 3 of 5.
  const struct {
    const char* text;
    size_t ask;
    std::vector<float> values;
    const char* next;  // the token read after the list
  } kCases[] = {
      {"1 2.5\r\n-3e1\t4 x", 5, {1, 2.5f, -30, 4}, "x"},
      {"1 2#glued\n5 6", 5, {1, 25, 6}, ""},  // the comment joins "2" to "5"
      {"1 # a comment\n 2 }", 5, {1, 2}, "}"},
      {"1 2 3}", 5, {1, 2}, "3}"},
      {"1 2 1e", 5, {1, 2}, "1e"},
      {"1 +-2", 5, {1}, "+-2"},
      {"1 2 3 4 5", 3, {1, 2, 3}, "4"},
      {"7", 3, {7}, ""},
  };
  for (const auto& c : kCases) {
    Text text(c.text);
    std::vector<float> got(c.ask);
    // The call fills a buffer of the full requested size before the resize cuts it to the number
    // of values read.
    got.resize(KsfReadFloats(text.context, got.data(), c.ask));
    EXPECT_EQ(got, c.values) << c.text;
    KsfReadToken(text.context, kKsfRaw);
    EXPECT_EQ(text.context.token, c.next) << c.text;
  }
}

TEST_F(TokensTest, PutBackTokensKeepTheirLines) {
  Text text("1\n2\nname\nnext");
  float values[4];
  EXPECT_EQ(KsfReadFloats(text.context, values, 4), 2u);
  EXPECT_EQ(KsfReadToken(text.context, kKsfRaw), kKsfWord);
  EXPECT_EQ(text.context.token, "name");
  EXPECT_EQ(text.context.line, 2u);
  KsfReadToken(text.context, kKsfRaw);
  EXPECT_EQ(text.context.line, 3u);
}

// Every number of a large file, across many read buffers and with CRLF line ends, equals
// what strtod gives for its text.
TEST_F(TokensTest, FloatListsOfFilesEqualStrtod) {
  ScratchDir dir;
  const int points = 40000;
  const std::string text = PointText(points);
  std::vector<float> expected;
  std::istringstream words(text);
  // Converted to double first and then narrowed, the same two roundings that KsfToFloat is held
  // to.
  for (std::string word; words >> word;) expected.push_back(float(std::strtod(word.c_str(), nullptr)));
  for (const std::string& bytes : {text, WithCrlf(text)}) {
    // The word "end" gives the list a token to stop at, and shows that nothing in front of it was
    // skipped or swallowed.
    auto reader = KsfReader::Open(dir.write("points.ksf", bytes + "end").c_str(), KsfOrigin::kHost);
    ASSERT_TRUE(reader);
    KsfContext context;
    context.reader = reader.get();
    // One element more than there are numbers, so the call has to stop because of "end" and not
    // because the buffer is full.
    std::vector<float> got(expected.size() + 1);
    ASSERT_EQ(KsfReadFloats(context, got.data(), got.size()), expected.size());
    got.pop_back();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), [](float a, float b) {
      return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    }));
    EXPECT_EQ(KsfReadToken(context, kKsfRaw), kKsfWord);
    EXPECT_EQ(context.token, "end");
    EXPECT_EQ(context.line, uint32_t(points));
  }
}

TEST_F(TokensTest, DecimalCommaLocaleChangesNothing) {
  if (!SetDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << kNoDecimalCommaLocale;
  // In a decimal comma locale strtod stops at the point: "1.5" would give 1, and "0.5" would give
  // 0 and so a false boolean.
  Text text("0.5 1.25 -2e-3 x");
  float values[3] = {};
  const size_t n = KsfReadFloats(text.context, values, 3);
  const float single = KsfToFloat("1.5");
  const bool truth = KsfToBool(text.context, "0.5");
  // The locale belongs to the whole process, so the results are kept in locals and the locale is
  // put back before anything is checked.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(values[0], 0.5f);
  EXPECT_EQ(values[1], 1.25f);
  EXPECT_EQ(values[2], -2e-3f);
  EXPECT_EQ(single, 1.5f);
  EXPECT_TRUE(truth);
}

}  // namespace
}  // namespace kivrel::testing
