/*
 * Feeds photometric texts to the reader and checks both what it stores and what it logs. Most
 * tests go through Read() of the fixture, which returns a profile or null, and then count the
 * captured messages. Loops that check messages case by case call Forget() first, because captured
 * lines pile up until then. The last two tests go through real files instead: one checks the
 * fallback to a profile without light, the other the search for a file along a path list.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ies_fixture.h"

namespace kivrel::testing {
namespace {

// The lamp's 1000 candela divided by 683.002, about 1.4641; with all multipliers at 1, both
// scale() and evaluate() must give this.
constexpr float kIsoWatts = 1000.0f / 683.002f;

// Counts from 1, as the reader's messages do, so a text that ends in a newline counts the empty
// line after it.
unsigned LinesIn(const std::string& text) {
  unsigned n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

TEST_F(IesTest, IsotropicLampReadsAsAThousandCandelaEverywhere) {
  auto p = Read(kIsoIes);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->format_name.c_str(), "IESNA:LM-63-2002");
  EXPECT_EQ(p->vertical_count, 2);
  EXPECT_EQ(p->horizontal_count, 1);
  EXPECT_EQ(p->value_count, 2);
  EXPECT_EQ(p->photometric_type, kPhotometricTypeC);
  EXPECT_EQ(p->peak_candela, 1000.0f);
  EXPECT_FLOAT_EQ(p->scale(), kIsoWatts);
  // Both poles, the horizontal plane and slanted directions. With one horizontal angle and equal
  // candela values, none of them may change the result.
  const KtVector kDirections[] = {{0, -1, 0}, {0, 1, 0},       {1, 0, 0},
                                  {0, 0, -1}, {0.6f, 0.8f, 0}, {-0.48f, -0.6f, 0.64f}};
  for (const KtVector& d : kDirections)
    EXPECT_FLOAT_EQ(p->evaluate(d), kIsoWatts) << d.x << " " << d.y << " " << d.z;
  EXPECT_EQ(IesErrors(), 0);
  // Stricter than the error count above: a clean read logs no line of any severity.
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(IesTest, HeadersAndKeywords) {
  const std::string kBody = "TILT=NONE\n1 1000 1 2 1 1 2 0 0 0\n1 1 0\n0 180\n0\n1000 1000\n";
  // A first line that is not a known header is taken as free text of the 1986 form, which is why
  // "IESNA:LM-63-1991" reads as 1986 while "IESNA91" reads as 1991. Keywords may start or end with
  // an underscore but not hold one inside, nor digits or lower case. The last case has no newline
  // after [C], so TILT=NONE lands on the keyword's line and the text is refused.
  const struct {
    const char* head;
    const char* format;  // null: a syntax error
  } kCases[] = {
      {"IESNA:LM-63-2002\n[TEST] ABC\n", "IESNA:LM-63-2002"},
      {"IESNA:LM-63-1995\n[TEST]\n\n[MANUFAC] Someone, somewhere\n", "IESNA:LM-63-1995"},
      {"IESNA91\r\n[TEST] x\r\n", "IESNA:LM-63-1991"},
      {"IESNA:LM-63-1991\n[TEST] ABC\n", "IESNA:LM-63-1986"},
      {"some lamp, 1986\n\nmeasured = yes\n", "IESNA:LM-63-1986"},
      {"", "IESNA:LM-63-1986"},
      {"IESNA:LM-63-2002\n[_USER] a\n[ABC_] b\n", "IESNA:LM-63-2002"},
      {"IESNA:LM-63-2002\n[A_B] a\n", nullptr},
      {"IESNA:LM-63-2002\n[LAMP1] a\n", nullptr},
      {"IESNA:LM-63-2002\n[Test] a\n", nullptr},
      {"IESNA:LM-63-2002\n", nullptr},
      {"IESNA:LM-63-2002\n[TEST] a [B]\n[C]", nullptr},
  };
  for (const auto& c : kCases) {
    // Drops the messages of the case before, so that the error count belongs to this text alone.
    Forget();
    auto p = Read(c.head + kBody);
    if (!c.format) {
      EXPECT_EQ(p, nullptr) << c.head;
      EXPECT_EQ(IesErrors(), 1) << c.head;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.head;
    EXPECT_STREQ(p->format_name.c_str(), c.format) << c.head;
  }
}

// The messages name the unexpected token and, when there are at most four, the accepted ones.
TEST_F(IesTest, SyntaxErrorsSayWhatWasExpected) {
  const std::string kTruncated = kIsoIes.substr(0, kIsoIes.size() - 5);
  const struct {
    std::string text;
    unsigned line;
    const char* message;
  } kCases[] = {
      {kTruncated, LinesIn(kTruncated),
       "syntax error, unexpected end of file, expecting last float array value or integer value or float "
       "value"},
      {"IESNA:LM-63-2002\n[TEST] x\nTILT=lamp.tlt\n", 3,
       "syntax error, unexpected character, expecting NONE or INCLUDE"},
      {kIsoIes + "=\n", 9, "syntax error, unexpected '=', expecting end of file"},
      {kIsoIes + "1 2.5 -3 x 1e\nNONE", 10, "syntax error, unexpected NONE, expecting end of file"},
      {"", 1, "syntax error, unexpected end of file"},
      {"IESNA:LM-63-2002\n[A_B]\n", 2,
       "syntax error, unexpected $undefined, expecting keyword or end of line"},
      {"IESNA:LM-63-2002\n[A]\nX", 3, "syntax error, unexpected $undefined, expecting TILT"},
      {"TILT NONE", 1, "syntax error, unexpected NONE, expecting '='"},
      {"TILT=NONE 1.0 1000 1 2 1 1 2 0 0 0 1 1 0", 1,
       "syntax error, unexpected float value, expecting integer value"},
      {"TILT=NONE 1 + 1 2 1 1 2 0 0 0 1 1 0", 1,
       "syntax error, unexpected character, expecting integer value or float value"},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_EQ(Read(c.text, "bad.ies"), nullptr) << c.text;
    EXPECT_EQ(IesErrors(), 1) << c.text;
    EXPECT_EQ(Errors("[ies] (bad.ies:" + std::to_string(c.line) + ") " + c.message), 1) << c.text;
  }
}

// The counts 3 and 2 ask for three vertical angles, two horizontal ones and 3 * 2 = 6 candela
// values, wherever the line breaks fall. The "7e" left over after the sixth value is ignored.
TEST_F(IesTest, NumbersSpreadFreely) {
  // Header split over other lines, commas as separators, integers as floats, every float form.
  auto p = Read("TILT=NONE\n1,1000,\n1 3 2 1 2 0 0 0 1 1 0 0 5. 9E1 0 .9e2 +1e2 -1.5 1.5E-3 4,5 6\n7e\n");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->format_name.c_str(), "IESNA:LM-63-1986");
  EXPECT_EQ(p->candela_multiplier, 1.0f);
  EXPECT_EQ(p->vertical_angles, (std::vector<float>{0, 5, 90}));
  EXPECT_EQ(p->horizontal_angles, (std::vector<float>{0, 90}));
  EXPECT_EQ(p->candela, (std::vector<float>{100, -1.5f, 1.5e-3f, 4, 5, 6}));
  EXPECT_EQ(p->peak_candela, 100.0f);
}

// The tilt block has its own count, here 2, followed by that many angles and as many factors. The
// reader must consume exactly these before the lamp header, or each later number would land in the
// wrong field.
TEST_F(IesTest, IncludedTiltBlockPrecedesTheHeader) {
  auto p = Read("TILT=INCLUDE\n1\n2\n0 90\n1 0.5\n1 1000 2 2 1 1 2 0 0 0\n1 1 0\n0 180\n0\n10 20\n");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tilt_geometry, 1);
  EXPECT_EQ(p->tilt_count, 2);
  EXPECT_EQ(p->tilt_angles, (std::vector<float>{0, 90}));
  EXPECT_EQ(p->tilt_factors, (std::vector<float>{1, 0.5f}));
  EXPECT_EQ(p->lamp_count, 1);
  // The candela values are stored as written; the multiplier 2 only enters through scale().
  EXPECT_EQ(p->candela, (std::vector<float>{10, 20}));
  // Multiplier 2 times peak 20 over 683.002, about 0.0586. The tilt factors do not take part.
  EXPECT_FLOAT_EQ(p->scale(), 2 * 20 / 683.002f);
}

TEST_F(IesTest, BallastLampFactorWarnsButApplies) {
  const std::string kWarning =
      "[ies] (t.ies:5) Ballast-Lamp Photometric Factor should be incorporated in Ballast Factor";
  auto p = Read(TypeCIes("2 1", "0 180\n0\n1000 1000\n", "0.5 0.95 0"));
  ASSERT_NE(p, nullptr);
  // The ballast factor 0.5 and the ballast-lamp factor 0.95 multiply to 0.475. The peak candela is
  // not part of this field, unlike in scale().
  EXPECT_FLOAT_EQ(p->intensity_scale, 0.5f * 0.95f / 683.002f);
  EXPECT_EQ(Warnings(kWarning), 1);
  // Without this the warning just counted would still be there, and the check that a factor of 1
  // stays silent would fail.
  Forget();
  ASSERT_NE(Read(kIsoIes), nullptr);
  EXPECT_EQ(LineCount(), 0u);
}

// Counts are refused before any list is read, with one error and no profile.
TEST_F(IesTest, CountsThatCannotBeEvaluatedAreRefused) {
  // The product of the counts is limited: 2000000000 * 2 is refused, while 2000000000 * 1 passes
  // and then fails because the list runs out. That second case also shows that memory must not be
  // taken on the word of the count. A count too long for 64 bits is clamped to 9223372036854775807
  // instead of wrapping to a small or negative number.
  const struct {
    std::string text;
    const char* message;  // null: the file ends early instead
  } kCases[] = {
      {TypeCIes("-1 1", "0\n0\n1000\n"), "number of vertical angles -1 is below 1"},
      {TypeCIes("0 1", "0\n0\n1000\n"), "number of vertical angles 0 is below 1"},
      {TypeCIes("2 0", "0 180\n0\n1000 1000\n"), "number of horizontal angles 0 is below 1"},
      {TypeCIes("2000000000 2", "0 180\n0\n1000 1000\n"),
       "too many candela values: 2000000000 vertical times 2 horizontal angles"},
      {TypeCIes("99999999999999999999 1", "0 180\n0\n1000 1000\n"),
       "too many candela values: 9223372036854775807 vertical times 1 horizontal angles"},
      {TypeCIes("2000000000 1", "0 180\n0\n1000 1000\n"), nullptr},
      {"TILT=INCLUDE 1 -1 0 1 1000 1 2 1 1 2 0 0 0 1 1 0 0 180 0 1000 1000",
       "negative number of tilt angles"},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_EQ(Read(c.text), nullptr) << c.text;
    EXPECT_EQ(IesErrors(), 1) << c.text;
    if (c.message) {
      unsigned line = c.text.starts_with("TILT") ? 1 : 5;
      EXPECT_EQ(Errors("[ies] (t.ies:" + std::to_string(line) + ") " + c.message), 1) << c.text;
    }
  }
}

// Every cut of a file, and every byte of it replaced, either reads or fails with exactly one
// error; whatever reads evaluates without reading outside its lists.
TEST_F(IesTest, DamagedFilesFailCleanly) {
  const std::string kFile =
      "IESNA:LM-63-1995\r\n[TEST] x\r\nTILT=INCLUDE\r\n1 2 0 90 1 .5\r\n"
      "1 1000 1 3 2 1 2 0 0 0\r\n1 1 0\r\n0 45 90\r\n0 90\r\n1 2 3 4 5 6\r\n";
  std::vector<std::string> damaged;
  // Cuts run from the empty text to one byte short of the whole.
  for (size_t n = 0; n < kFile.size(); ++n) damaged.push_back(kFile.substr(0, n));
  // The copy is needed because replace() edits in place. Some replacements equal the byte they
  // replace, so the undamaged file is among the texts too.
  for (size_t i = 0; i < kFile.size(); ++i)
    for (char c : {'x', '=', '-', '\n', '9'}) damaged.push_back(std::string(kFile).replace(i, 1, 1, c));
  const KtVector kDirections[] = {{0, -1, 0}, {0, 1, 0}, {0.6f, -0.8f, 0}, {0, -0.6f, -0.8f}, {-1, 0, 0}};
  for (const std::string& text : damaged) {
    Forget();
    auto p = Read(text);
    // A profile and an error exclude each other: a null result must have logged one error, a
    // profile none.
    EXPECT_EQ(IesErrors(), p ? 0 : 1) << text;
    if (!p) continue;
    // The value count and the list must agree even after a digit was changed. Changed angles may
    // also be out of order, such as 0 95 90, and evaluation must still give a finite number.
    EXPECT_EQ(p->candela.size(), size_t(p->value_count)) << text;
    for (const KtVector& d : kDirections) EXPECT_TRUE(std::isfinite(p->evaluate(d))) << text;
  }
}

// A light gets a profile for every file it opens: the file's, or one that gives no light.
TEST_F(IesTest, ReadPhotometryFallsBackToNoLight) {
  const struct {
    std::string text;
    float scale;
  } kCases[] = {
      {kIsoIes, kIsoWatts},
      {kIsoIes.substr(0, kIsoIes.size() - 5), 0.0f},
      {TypeCIes("-1 1", "0\n0\n1000\n"), 0.0f},
      {TypeCIes("2000000000 1", "0 180\n0\n1000 1000\n"), 0.0f},
      {TypeCIes("2000000000 2", "0 180\n0\n1000 1000\n"), 0.0f},
  };
  for (const auto& c : kCases) {
    // The temporary file has no name of its own; "lamp.ies" is only the label used in messages.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.text.c_str(), f);
    // Moves back to the start, which C also requires between writing to a stream and reading from
    // it.
    std::rewind(f);
    std::unique_ptr<Photometry> p = ReadPhotometry(f, "lamp.ies");
    // The caller closes the file, and the profile is evaluated afterwards, so it must not depend
    // on the open stream.
    std::fclose(f);
    ASSERT_NE(p, nullptr);
    EXPECT_FLOAT_EQ(p->scale(), c.scale);
    EXPECT_FLOAT_EQ(p->evaluate({0, -1, 0}), c.scale);
  }
  // Messages are not forgotten between the cases here, so these counts cover all five: one file
  // that reads and four that fail with one error each.
  EXPECT_EQ(LoggedAny("[photometric] lamp.ies (IESNA:LM-63-2002 type C)"), 1);
  EXPECT_EQ(IesErrors(), 4);
}

TEST_F(IesTest, FilesAreFoundAlongTheSearchPath) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "ies_search_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/b");
  std::ofstream(dir + "/b/lamp.ies") << kIsoIes;
  std::string found;
  // Directory "a" is never created, so the first path must get past a missing entry. The second
  // has empty entries at both ends, which must not stop the search.
  const struct { std::string path; } kCases[] = {{dir + "/a:" + dir + "/b"}, {"::" + dir + "/b/:"}};
  for (const auto& c : kCases) {
    std::FILE* f = OpenPhotometricFile("lamp.ies", c.path.c_str(), &found);
    ASSERT_NE(f, nullptr) << c.path;
    std::fclose(f);
    EXPECT_EQ(found, dir + "/b/lamp.ies");
  }
  EXPECT_EQ(OpenPhotometricFile("lamp.ies", (dir + "/a").c_str(), &found), nullptr);
  // An empty name joined to the directory would name the directory itself, which fopen can open
  // for reading on Linux, so it has to be refused.
  EXPECT_EQ(OpenPhotometricFile("", dir.c_str(), &found), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivrel::testing
