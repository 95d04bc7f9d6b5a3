// Metadata files: what each item stores, what each header chooses, and every syntax error
// with its message, line and effect on the rest of the file.
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "core/decimal_comma.h"
#include "metadata_fixture.h"

namespace kivrel {
namespace {

using testing::kNoDecimalCommaLocale;
using testing::MetaDataFileTest;
using testing::SetDecimalCommaLocale;

// Reads through the getter and reports a miss by the item's name without stopping the test. No
// expectation here uses -12345, so a getter that finds nothing and leaves its output alone also
// fails the caller's comparison.
int IntOf(const KtNodeEntry* e, const char* param, const char* name) {
  int i = -12345;
  EXPECT_TRUE(KiMetaDataGetInt(e, param, name, &i)) << name;
  return i;
}
float FltOf(const KtNodeEntry* e, const char* param, const char* name) {
  float f = -12345;
  EXPECT_TRUE(KiMetaDataGetFlt(e, param, name, &f)) << name;
  return f;
}
// False is both the start value and a legitimate answer, so for an item such as "x BOOL no" only
// the check on the getter's result tells a stored false from a missing item.
bool BoolOf(const KtNodeEntry* e, const char* param, const char* name) {
  bool b = false;
  EXPECT_TRUE(KiMetaDataGetBool(e, param, name, &b)) << name;
  return b;
}
// Returns a copy, with "(null)" in place of a null pointer, because building a std::string from
// null is undefined. A missing item thus shows up as a failed comparison rather than a crash.
std::string StrOf(const KtNodeEntry* e, const char* param, const char* name) {
  const char* s = nullptr;
  EXPECT_TRUE(KiMetaDataGetStr(e, param, name, &s)) << name;
  return s ? s : "(null)";
}

TEST_F(MetaDataFileTest, TheExampleFileStoresEachItemOnItsTypeAndParameter) {
  const char* kForms[] = {
      "[node mtd_shader]\n"
      "desc STRING \"a simple\" \" shader\"\n"
      "[attr Kd]\n"
      "softmax INT 0x10\n"
      "linkable BOOL true\n"
      "[attr Kd_color]\n"
      "always_linear BOOL yes\n",
      // The same on one line, with carriage returns, tabs and comments.
      "[node mtd_shader] desc STRING \"a simple\"\t\" shader\" [attr Kd] softmax INT 0x10 "
      "linkable BOOL true [attr Kd_color] always_linear BOOL yes # done\r\n",
  };
  for (const char* text : kForms) {
    EXPECT_TRUE(Load(text)) << text;
    EXPECT_EQ(StrOf(Shader(), nullptr, "desc"), "a simple shader");
    EXPECT_EQ(IntOf(Shader(), "Kd", "softmax"), 16);
    EXPECT_TRUE(BoolOf(Shader(), "Kd", "linkable"));
    EXPECT_TRUE(BoolOf(Shader(), "Kd_color", "always_linear"));
    // desc, softmax, linkable and always_linear make four keys. The second text loads into the
    // same store as the first, so a count that stays at 4 also shows that equal keys are replaced,
    // not added.
    EXPECT_EQ(ItemCount(Shader()), 4u);
    EXPECT_TRUE(LoaderWarnings().empty());
  }
  // A parameter the type does not declare takes metadata all the same.
  EXPECT_TRUE(Load("[node mtd_shader]\n[attr no_such_param]\nhint STRING \"x\"\n"));
  EXPECT_EQ(StrOf(Shader(), "no_such_param", "hint"), "x");
}

TEST_F(MetaDataFileTest, ADigitForABooleanEndsTheLoadAndKeepsTheEarlierItems) {
  EXPECT_FALSE(Load("[node mtd_shader]\nfirst INT 7\n\nb BOOL 1\nlater INT 8\n[node mtd_other]\nx INT 1\n"));
  EXPECT_EQ(LoaderWarnings(), std::vector<std::string>{
                                  At(4, "syntax error, unexpected integer value, expecting boolean value")});
  EXPECT_EQ(IntOf(Shader(), nullptr, "first"), 7);
  // Only first was stored. An error outside a header has no point to resume from, so b, later and
  // the whole mtd_other section are lost, while what was stored before the error stays.
  EXPECT_EQ(ItemCount(Shader()), 1u);
  EXPECT_EQ(ItemCount(Other()), 0u);
}

// Each value under [node mtd_shader] as item "x" of the type itself.
TEST_F(MetaDataFileTest, ValuesFollowTheLexicalRules) {
  // Values beyond float's range become infinity with their sign, and 1e-50, below the smallest
  // denormal, becomes 0. 16777217 is 2^24 + 1, which a float cannot hold, and rounds to the even
  // neighbour 16777216.
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* item;
    float flt;
  } kFloats[] = {
      {"x FLOAT 2", 2},       {"x FLOAT -1.5e3", -1500},      {"x FLOAT .5", 0.5f},
      {"x FLOAT 3.", 3},      {"x FLOAT +2.5", 2.5f},         {"x FLOAT 1E2", 100},
      {"x FLOAT 1e40", kInf}, {"x FLOAT -1e400", -kInf},      {"x FLOAT 1e-50", 0},
      {"x FLOAT 0.1", 0.1f},  {"x FLOAT 16777217", 16777216},
  };
  for (const auto& c : kFloats) {
    // No newline follows the item, so each case also shows that the end of the file may end a
    // value. Every load writes the same key, x as FLOAT, and replaces the value of the case
    // before.
    EXPECT_TRUE(Load(std::string("[node mtd_shader]\n") + c.item)) << c.item;
    EXPECT_EQ(FltOf(Shader(), nullptr, "x"), c.flt) << c.item;
  }
  // Integers keep their low 32 bits: 0x100000005 is 2^32 + 5 and gives 5, 4294967297 is 2^32 + 1
  // and gives 1, and 0xffffffff gives -1. A leading zero does not mean octal, so 00012 is 12.
  // Boolean words match in any mix of case. The lowest int is written as a subtraction because
  // 2147483648 does not fit an int literal.
  const struct {
    const char* item;
    int value;
  } kInts[] = {
      {"x INT 0x10", 16},       {"x INT 0xffffffff", -1}, {"x INT 0xAbC", 0xabc},
      {"x INT 0x100000005", 5}, {"x INT +7", 7},          {"x INT -2147483648", -2147483647 - 1},
      {"x INT 4294967297", 1},  {"x INT 00012", 12},      {"x BOOL TRUE", 1},
      {"x BOOL Yes", 1},        {"x BOOL On", 1},         {"x BOOL oFf", 0},
      {"x BOOL no", 0},         {"x BOOL FALSE", 0},
  };
  for (const auto& c : kInts) {
    EXPECT_TRUE(Load(std::string("[node mtd_shader]\n") + c.item)) << c.item;
    // The type is part of the key, so x as BOOL and x as INT are separate items in the same store.
    // The reader has to follow the type word in the text, or it would miss the item or see one
    // left by an earlier case.
    if (std::string(c.item).find("BOOL") != std::string::npos)
      EXPECT_EQ(BoolOf(Shader(), nullptr, "x"), c.value != 0) << c.item;
    else
      EXPECT_EQ(IntOf(Shader(), nullptr, "x"), c.value) << c.item;
  }
  // Nothing clears the log between the loads above, so this one check covers them all.
  EXPECT_TRUE(LoaderWarnings().empty());
}

TEST_F(MetaDataFileTest, VectorsStringsAndNames) {
  EXPECT_TRUE(
      Load("[node mtd_shader]\n"
           "p POINT 1 2.5 -3\nv VECTOR 0 0 1\nc RGB .5 .25 1\nuv POINT2 -1 2\n"
           "s STRING \"tab\\tnl\\nquote\\\"slash\\\\\"\n"
           "j STRING \"a\"\n\"b\" \"c\"\n"
           "bool INT 1\nAttr INT 2\nnodes INT 3\ntrueish INT 4\nyes1 INT 5\na.b-c_1 INT 6\n"));
  KtPoint p{};
  KtVector v{};
  KtRGB c{};
  KtPoint2 uv{};
  ASSERT_TRUE(KiMetaDataGetPnt(Shader(), nullptr, "p", &p));
  // Exact comparison is fine here: 2.5, like .5 and .25 below, has an exact binary form, so
  // parsing rounds nothing.
  EXPECT_TRUE(p.x == 1 && p.y == 2.5f && p.z == -3);
  ASSERT_TRUE(KiMetaDataGetVec(Shader(), nullptr, "v", &v));
  EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 1);
  ASSERT_TRUE(KiMetaDataGetRGB(Shader(), nullptr, "c", &c));
  EXPECT_TRUE(c.r == 0.5f && c.g == 0.25f && c.b == 1);
  ASSERT_TRUE(KiMetaDataGetPnt2(Shader(), nullptr, "uv", &uv));
  EXPECT_TRUE(uv.x == -1 && uv.y == 2);
  // The file holds a backslash followed by a letter or sign, because the C++ literal doubles each
  // backslash. The loader turns these pairs into the real tab, newline, quote and backslash.
  EXPECT_EQ(StrOf(Shader(), nullptr, "s"), "tab\tnl\nquote\"slash\\");
  // Adjacent quoted strings join into one value, even across a line break.
  EXPECT_EQ(StrOf(Shader(), nullptr, "j"), "abc");
  // Names that come close to reserved words remain names: bool and Attr differ from BOOL and attr
  // by case, while nodes, trueish and yes1 only begin with one. The last shows dots, dashes,
  // underscores and digits inside a name. The order must match the file, where the values run from
  // 1 to 6.
  const char* kNames[] = {"bool", "Attr", "nodes", "trueish", "yes1", "a.b-c_1"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(IntOf(Shader(), nullptr, kNames[i]), i + 1);
  // POINT is a point, not a vector: the type is part of the key.
  EXPECT_FALSE(KiMetaDataGetVec(Shader(), nullptr, "p", &v));
}

// One row of the syntax error table: a file body, the result of loading it, and the exact log it
// leaves.
struct ErrorCase {
  const char* text;  // follows "[node mtd_shader]\n", so its first line is line 2
  // True when every error lay in a header that could be skipped to its "]"; false when the parse
  // stopped early.
  bool loaded;
  // The full list in order, not a sample. An error that is passed over silently has no entry, so a
  // failed load may list nothing but an earlier, recovered error.
  std::vector<std::pair<unsigned, const char*>> warnings;
};

TEST_F(MetaDataFileTest, SyntaxErrorsNameTheTokenWhatWasExpectedAndTheLine) {
  const ErrorCase kCases[] = {
      {"x INT 1\n# the end", false, {{3, "syntax error, unexpected $undefined, expecting end of file"}}},
      {"x INT 1.5", false, {{2, "syntax error, unexpected float value, expecting integer value"}}},
      {"x POINT 1 2\ny INT 3",
       false,
       {{3, "syntax error, unexpected identifier, expecting integer value or float value"}}},
      {"x COLOR 1 1 1", false, {{2, "syntax error, unexpected identifier"}}},
      {"x STRING 5", false, {{2, "syntax error, unexpected integer value, expecting quoted string"}}},
      {"x STRING \"open", false, {{2, "syntax error, unexpected end of file, expecting quoted string"}}},
      {"x FLOAT\n\n",
       false,
       {{4, "syntax error, unexpected end of file, expecting integer value or float value"}}},
      {"]", false, {{2, "syntax error, unexpected ']', expecting end of file"}}},
      {"INT 5", false, {{2, "syntax error, unexpected INT, expecting end of file"}}},
      {"\"text\"", false, {{2, "syntax error, unexpected quoted string, expecting end of file"}}},
      {"42", false, {{2, "syntax error, unexpected integer value, expecting end of file"}}},
      {"node INT 1", false, {{2, "syntax error, unexpected node, expecting end of file"}}},
      {"x INT 1 @", false, {{2, "syntax error, unexpected $undefined, expecting end of file"}}},
      {"\x80 INT 1", false, {{2, "syntax error, unexpected $undefined, expecting end of file"}}},
      // A minus sign before 0x gives the integer 0 and the identifier x10, which lacks a type.
      {"x INT -0x10", false, {{2, "syntax error, unexpected end of file"}}},
      {"[node", false, {{2, "syntax error, unexpected end of file, expecting identifier"}}},
      // Header errors are skipped to their "]" and the load goes on.
      {"[foo bar]\ny INT 1", true, {{2, "syntax error, unexpected identifier, expecting attr or node"}}},
      {"[node mtd_other extra]\ny INT 1", true, {{2, "syntax error, unexpected identifier, expecting ']'"}}},
      {"[attr]\ny INT 1", true, {{2, "syntax error, unexpected ']', expecting node or identifier"}}},
      {"[attr x y]", true, {{2, "syntax error, unexpected identifier, expecting ']'"}}},
      {"[a b] [c d]\ny INT 1", true, {{2, "syntax error, unexpected identifier, expecting attr or node"}}},
      {"[node mtd_other", false, {{2, "syntax error, unexpected end of file, expecting ']'"}}},
      // Within three tokens of the last error, a new one ends the load silently.
      {"[a b] ]\ny INT 1", false, {{2, "syntax error, unexpected identifier, expecting attr or node"}}},
      {"[a b] y BOOL 1",
       false,
       {{2, "syntax error, unexpected identifier, expecting attr or node"},
        {2, "syntax error, unexpected integer value, expecting boolean value"}}},
  };
  for (const auto& c : kCases) {
    // LoaderWarnings returns everything captured, so lines from the previous case would break the
    // exact comparison below.
    Forget();
    EXPECT_EQ(Load(std::string("[node mtd_shader]\n") + c.text), c.loaded) << c.text;
    std::vector<std::string> expected;
    // The table holds only line and text; At adds the path, which is known only once the fixture
    // has made its directory.
    for (const auto& [line, text] : c.warnings) expected.push_back(At(line, text));
    EXPECT_EQ(LoaderWarnings(), expected) << c.text;
  }
}

TEST_F(MetaDataFileTest, ARecoveredHeaderKeepsTheTypeAndParameterBeforeIt) {
  EXPECT_TRUE(
      Load("[node mtd_shader]\n[attr Kd]\n[what ever]\na INT 1\n"
           "[node mtd_other\n[attr Kd]\nb INT 2\n"));
  EXPECT_EQ(IntOf(Shader(), "Kd", "a"), 1);
  // The unclosed header swallowed the next one: b went to mtd_shader's Kd too.
  EXPECT_EQ(IntOf(Shader(), "Kd", "b"), 2);
  // A header takes effect only when complete: mtd_other had been read when the "]" turned out to
  // be missing, yet it was never selected.
  EXPECT_EQ(ItemCount(Other()), 0u);
  EXPECT_EQ(LoaderWarnings(),
            (std::vector<std::string>{At(3, "syntax error, unexpected identifier, expecting attr or node"),
                                      At(6, "syntax error, unexpected '[', expecting ']'")}));
}

TEST_F(MetaDataFileTest, HeadersChooseWhereItemsGo) {
  EXPECT_TRUE(
      Load("lost INT 1\n"  // before any header: dropped without a word
           "[node mtd_shader]\n[attr node]\nn INT 2\n"
           "[node mtd_old]\nsyn INT 3\n"  // a type is found by its synonym too
           "[node no_such_type]\n[attr Kd]\ndropped INT 4\n"
           "[node mtd_other]\nkept INT 5\n"));
  // After attr, the word node is an ordinary parameter name, not the start of a type header.
  EXPECT_EQ(IntOf(Shader(), "node", "n"), 2);
  // The fixture declares mtd_old as the synonym of mtd_renamed, so the item is stored on the entry
  // with the real name.
  EXPECT_EQ(IntOf(Entry("mtd_renamed"), nullptr, "syn"), 3);
  EXPECT_EQ(IntOf(Other(), nullptr, "kept"), 5);
  EXPECT_EQ(ItemCount(Shader()), 1u);
  EXPECT_EQ(ItemCount(Other()), 1u);
  EXPECT_EQ(LoaderWarnings(), (std::vector<std::string>{At(7, "Node entry does not exist"),
                                                        At(8, "Found attribute outside a node")}));
}

TEST_F(MetaDataFileTest, NamesHaveLengthLimits) {
  // Each limit is tried at its last accepted length and one past it. The different letters keep
  // the names apart: were the 33 characters cut to 32, they still could not pass for name32.
  const std::string name32(32, 'm'), name33(33, 'n'), attr4096(4096, 'a'), attr4097(4097, 'b');
  EXPECT_TRUE(Load("[node mtd_shader]\nok INT 1\n" + name33 + " INT 2\n" + name32 + " INT 3\n[attr " +
                   attr4097 + "]\ntop INT 4\n[attr " + attr4096 + "]\ndeep INT 5\n"));
  EXPECT_EQ(IntOf(Shader(), nullptr, name32.c_str()), 3);
  // The refused parameter name does not take its items with it: top is stored on the type itself.
  EXPECT_EQ(IntOf(Shader(), nullptr, "top"), 4);
  EXPECT_EQ(IntOf(Shader(), attr4096.c_str(), "deep"), 5);
  EXPECT_EQ(ItemCount(Shader()), 4u);  // ok, the 32 characters, top and deep
  // A name that is too long costs a warning, not the load. The 33-character name loses its item,
  // which the count of 4 above confirms.
  EXPECT_EQ(LoaderWarnings(), (std::vector<std::string>{At(3, "Metadata name is too long"),
                                                        At(5, "Attribute name is too long")}));
}

TEST_F(MetaDataFileTest, ANewlineInsideAStringIsNeitherTextNorALine) {
  EXPECT_FALSE(Load("[node mtd_shader]\ns STRING \"one\ntwo\"\nb BOOL 0\n"));
  EXPECT_EQ(StrOf(Shader(), nullptr, "s"), "onetwo");
  EXPECT_EQ(LoaderWarnings(), std::vector<std::string>{
                                  At(3, "syntax error, unexpected integer value, expecting boolean value")});
}

TEST_F(MetaDataFileTest, EmptyFilesAndCommentsLoad) {
  EXPECT_TRUE(Load(""));
  // Both comments end in a newline. That matters at the end of a file, where a comment without one
  // is an unknown token and fails the load.
  EXPECT_TRUE(Load("# only a comment\n\n   \t# and another\n"));
  EXPECT_TRUE(LoaderWarnings().empty());
}

TEST_F(MetaDataFileTest, FilesThatCannotBeReadGiveFalse) {
  EXPECT_FALSE(KiMetaDataLoadFile(nullptr));
  EXPECT_FALSE(KiMetaDataLoadFile((dir_ + "/missing.mtd").c_str()));
  EXPECT_TRUE(LoaderWarnings().empty());  // a file that does not open is no news

  // Unlike a missing file, a directory is reported, with the C library's text for the error. The
  // line is 1 because nothing has been read yet.
  const std::string directory = dir_ + "/x.mtd";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  EXPECT_FALSE(KiMetaDataLoadFile(directory.c_str()));
  // The fixture removes dir_ with rmdir, which works only on an empty directory, so this one has
  // to go first.
  rmdir(directory.c_str());
  EXPECT_EQ(LoaderWarnings(), std::vector<std::string>{"[metadata] (" + directory +
                                                       ":1) cannot read the file: Is a directory"});
}

TEST_F(MetaDataFileTest, OutsideASessionNoTypeIsFound) {
  KiEnd();
  // The file is well formed, so the load succeeds although its header finds no type: an unknown
  // type is not a syntax error.
  EXPECT_TRUE(Load("[node mtd_shader]\n[attr Kd]\nx INT 1\n"));
  KiBegin();  // for the fixture's own end
}

TEST_F(MetaDataFileTest, NumbersIgnoreTheHostLocale) {
  // Under such a locale the C library's own conversion stops at the dot and would read 1.5 as 1.
  if (!SetDecimalCommaLocale(LC_NUMERIC)) GTEST_SKIP() << kNoDecimalCommaLocale;
  const bool loaded = Load("[node mtd_shader]\nx FLOAT 1.5\ny POINT 0.25 2.5e-1 -.75\n");
  // The locale belongs to the whole process, so it is put back before any expectation runs. The
  // load's result waits in a variable for that reason, and no later test inherits the comma.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(FltOf(Shader(), nullptr, "x"), 1.5f);
  KtPoint p{};
  EXPECT_TRUE(KiMetaDataGetPnt(Shader(), nullptr, "y", &p));
  EXPECT_TRUE(p.x == 0.25f && p.y == 0.25f && p.z == -0.75f);
}

}  // namespace
}  // namespace kivrel
