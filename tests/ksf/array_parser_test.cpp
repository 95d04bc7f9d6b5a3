// Array values in scene text: the fixed encodings, what the writer writes read back equal,
// and damaged or hostile values, which read no further than they should.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ksf/ksf_output.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "ksf/value_writer.h"
#include "scene/array.h"
#include "scene/node_references.h"
#include "scene/param_values_fixture.h"

namespace kivrel::testing {
namespace {

// Feeds array text to KsfParseArray through the fixture's Parse, which also reads the token that
// follows, so a test can check the array, the messages logged and the place where the input was
// left. Written goes the other way, through KsfWriteParam and a file, and its text goes back into
// Parse for the round trips. Expected values are compared as raw bytes, so floats must agree in
// their bits. Arrays that a test still owns are collected in arrays_ and released when it ends.
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// The copy covers the elements of all motion keys. The array must not be null, so tests assert
// that before they call this.
std::vector<uint8_t> DataOf(const KtArray* array) {
  const auto* data = static_cast<const uint8_t*>(array->data);
  return std::vector<uint8_t>(data, data + ArrayDataBytes(array));
}

// Same shape and type, and the same bytes, sub-arrays compared by their contents.
bool SameArray(const KtArray* a, const KtArray* b) {
  // Null equals only null, so a parse that returns nothing fails the comparison with its source
  // instead of crashing it.
  if (!a || !b) return a == b;
  if (a->nelements != b->nelements || a->nkeys != b->nkeys || a->type != b->type) return false;
  // For STRING and NODE the bytes are those of the KtString or pointer held, not of the text or
  // node behind it. The data of an ARRAY are pointers to sub-arrays, which differ between two
  // copies, hence the recursion below.
  if (a->type != KI_TYPE_ARRAY) return DataOf(a) == DataOf(b);
  for (uint64_t i = 0; i < ArrayElementCount(a); ++i)
    if (!SameArray(static_cast<KtArray**>(a->data)[i], static_cast<KtArray**>(b->data)[i])) return false;
  return true;
}

// Opened as binary so that line breaks arrive as they were written, since tests compare the text
// exactly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Holds one node named "n", and values are parsed as its parameter "a" by default, which is why
// the expected messages speak of "n.a".
class ArrayParserTest : public ValuesTest {
 protected:
  void SetUp() override {
    // The base class goes first, because Shader can make a node only once the session and the test
    // types are there.
    ValuesTest::SetUp();
    node_ = Shader("n");
  }
  void TearDown() override {
    // Released before the base class takes down what its SetUp made. An array that was handed to a
    // node must not be in this list, or it would be released twice.
    for (KtArray* array : arrays_) KiArrayDestroy(array);
    // The file exists only if the test called Written; otherwise the removal fails, and the result
    // is ignored.
    std::remove(path_.c_str());
    ValuesTest::TearDown();
  }
  KtNode* Shader(const char* name) {
    KtNode* node = Make("values_slots");
    KiNodeSetStr(node, "name", name);
    // Clears the captured messages, so that LineCount starts from zero after the node is made.
    // Make nodes before the step whose messages are to be counted.
    Forget();
    return node;
  }
  // Parses the text as the value of the node's parameter and reads the token after it. The
  // array is released at the end of the test unless keep is set.
  KtArray* Parse(std::string_view text, uint8_t declared = KI_TYPE_NONE, const char* parameter = "a",
                 bool keep = false) {
    KsfReader reader(text);
    KsfContext context;
    context.universe = TheUniverse();
    context.reader = &reader;
    KtArray* array = KsfParseArray(context, KtString(parameter), node_, declared);
    // Set keep for an array that goes to a node through KiNodeSetArray, as in StringAndNodeLists.
    if (array && !keep) arrays_.push_back(array);
    // Shows how far the parser read: a token too many or too few changes this one. It is raw, so
    // quotes stay on it, and it is empty at the end of the text.
    KsfReadToken(context, kKsfRaw);
    next_ = context.token;
    next_line_ = context.line;
    return array;
  }
  // The value text that the writer gives the array, without the parameter's name.
  std::string Written(const KtArray* array, bool binary) {
    {
      // The block closes the output before ReadFile opens the same path; read earlier, the text
      // could be incomplete.
      KsfOutput output;
      EXPECT_TRUE(output.open(path_.c_str()));
      KsfWriteContext context{&output, KI_NODE_ALL, binary, 0, {}};
      KtParamValue value;
      value.ARRAY = const_cast<KtArray*>(array);
      KsfWriteParam(context, KI_TYPE_ARRAY, nullptr, KtString("a"), nullptr, value, false, node_, true);
      EXPECT_TRUE(output.close());
    }
    const std::string text = ReadFile(path_);
    EXPECT_TRUE(text.starts_with(" a ")) << text;
    // Drops the space, the name "a" and the space after it, which leaves text that Parse can take
    // as it is.
    return text.substr(3);
  }
  KtArray* Keep(KtArray* array) {
    arrays_.push_back(array);
    return array;
  }

  KtNode* node_ = nullptr;
  std::string next_;
  uint32_t next_line_ = 0;
  std::vector<KtArray*> arrays_;
  // The test's name is part of the path, so tests of this fixture that run at the same time in
  // separate processes do not overwrite each other's file.
  std::string path_ = ::testing::TempDir() + "array_parser_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ksf";
};

TEST_F(ArrayParserTest, TextAndEncodedFormsGiveTheSameArrays) {
  // The same three floats serve as three FLOAT elements, as one FLOAT with three keys and as one
  // POINT, since these differ in shape but not in bytes.
  const std::vector<uint8_t> k123 = Bytes({1.0f, 2.0f, 3.0f});
  // Type names are read in either case, and LONG gives UINT. Numbers too large for their type
  // wrap: 300 as BYTE is 300 - 256 = 44, and -1 as LONG is 4294967295. For BOOL a number other
  // than zero is true, so 2.5 gives 1.
  const struct {
    const char* text;
    uint8_t type;
    uint32_t nelements;
    uint8_t nkeys;
    std::vector<uint8_t> data;
  } kCases[] = {
      {"3 1 FLOAT 1 2 3", KI_TYPE_FLOAT, 3, 1, k123},
      {"3 1 b85FLOAT y8TFfd8[8>O", KI_TYPE_FLOAT, 3, 1, k123},
      {"3 1 b64FLOAT AACAPwAAAEAAAEBA", KI_TYPE_FLOAT, 3, 1, k123},
      {"3 1 bFLOAT AACAPwAAAEAAAEBA", KI_TYPE_FLOAT, 3, 1, k123},
      {"1 3 b85float\n y\n8TFfd  8[8>O", KI_TYPE_FLOAT, 1, 3, k123},  // blanks between groups
      {"1 1 b85POINT\ny8TFfd8[8>O", KI_TYPE_POINT, 1, 1, k123},
      {"3 1 b85BYTE C=Ha", KI_TYPE_BYTE, 3, 1, Bytes<uint8_t>({97, 98, 99})},
      {"12 1 b85FLOAT !$$$$$$$$$0", KI_TYPE_FLOAT, 12, 1, std::vector<uint8_t>(48, 0)},
      {"4 1 b64BOOL AQIA/w", KI_TYPE_BOOLEAN, 4, 1, Bytes<uint8_t>({1, 1, 0, 1})},  // bytes 1, 2, 0, 255
      {"2 1 POINT2 1 2\n 3 4", KI_TYPE_POINT2, 2, 1, Bytes({1.0f, 2.0f, 3.0f, 4.0f})},
      {"3 1 INT -1 2 +3", KI_TYPE_INT, 3, 1, Bytes<int32_t>({-1, 2, 3})},
      {"2 1 LONG 4000000000 -1", KI_TYPE_UINT, 2, 1, Bytes<uint32_t>({4000000000u, 4294967295u})},
      {"2 1 BYTE 300 7", KI_TYPE_BYTE, 2, 1, Bytes<uint8_t>({44, 7})},
      {"3 1 BOOL on 0 2.5", KI_TYPE_BOOLEAN, 3, 1, Bytes<uint8_t>({1, 0, 1})},
      {"0 1 FLOAT", KI_TYPE_FLOAT, 0, 1, {}},
  };
  for (const auto& c : kCases) {
    // The extra word proves that a value stops by its own count, even for an encoded block or an
    // array of no elements.
    const std::string text = std::string(c.text) + " end";
    const KtArray* array = Parse(text);
    ASSERT_TRUE(array) << c.text;
    EXPECT_EQ(array->type, c.type) << c.text;
    EXPECT_EQ(array->nelements, c.nelements) << c.text;
    EXPECT_EQ(array->nkeys, c.nkeys) << c.text;
    EXPECT_EQ(DataOf(array), c.data) << c.text;
    EXPECT_EQ(next_, "end") << c.text;
  }
  // Wrapped numbers and blanks inside a block are accepted without a message.
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(ArrayParserTest, StringAndNodeLists) {
  KtNode* other = Shader("other");
  // NULL in a list of strings is plain text, whereas in the list of nodes below it is a null
  // pointer. Backslashes in the unquoted path come back as forward slashes. The count of 3 leaves
  // the fourth token unread.
  const KtArray* strings = Parse("3 1 STRING \"a b\" C:\\x\\y NULL \"}\" end");
  ASSERT_TRUE(strings);
  const auto* texts = static_cast<const KtString*>(strings->data);
  EXPECT_STREQ(texts[0].c_str(), "a b");
  EXPECT_STREQ(texts[1].c_str(), "C:/x/y");
  EXPECT_STREQ(texts[2].c_str(), "NULL");
  // The quotes are still there, which tells a string that holds a brace from the brace that closes
  // a block.
  EXPECT_EQ(next_, "\"}\"");

  // A node defined later is filled in when references are resolved, while the parameter
  // still holds the array.
  const uint32_t queued = NodeReferenceCount(TheUniverse()->references);
  KtArray* nodes = Parse("4 1 NODE other NULL \"later\" other", KI_TYPE_NONE, "nodes", true);
  ASSERT_TRUE(nodes);
  const auto* elements = static_cast<KtNode* const*>(nodes->data);
  EXPECT_EQ(elements[0], other);
  EXPECT_EQ(elements[1], nullptr);
  EXPECT_EQ(elements[2], nullptr);
  EXPECT_EQ(elements[3], other);
  EXPECT_EQ(NodeReferenceCount(TheUniverse()->references), queued + 1);
  KiNodeSetArray(node_, "nodes", nodes);
  KtNode* later = Shader("later");
  ResolveNodeReferences(TheUniverse()->references);
  // Fetched from the node again instead of through the old pointer, because the node's own
  // parameter is what has to be filled in.
  EXPECT_EQ(static_cast<KtNode* const*>(KiNodeGetArray(node_, "nodes")->data)[2], later);
  EXPECT_EQ(NodeReferenceCount(TheUniverse()->references), queued);
  EXPECT_EQ(LineCount(), 0u);
}

// Nine values are written packed, in the narrowest of the writer's widths, and read back
// equal; negative INT values keep every bit.
TEST_F(ArrayParserTest, PackedIntegerListsReadBackEqual) {
  // Each letter is tested at the top of its width: 255 fills 8 bits, 1023 fills 10, 65535 fills
  // 16, then come 21 and 24 bits. One more than the 24-bit limit, 1 << 24, needs E. A negative INT
  // has its highest bit set and so needs E as well, even for -1.
  const struct {
    uint8_t type;
    uint32_t largest;
    char letter;
  } kCases[] = {
      {KI_TYPE_UINT, 255, 'B'},
      {KI_TYPE_UINT, 1023, 'F'},
      {KI_TYPE_UINT, 65535, 'C'},
      {KI_TYPE_UINT, (1u << 21) - 1, 'G'},
      {KI_TYPE_UINT, (1u << 24) - 1, 'D'},
      {KI_TYPE_UINT, 1u << 24, 'E'},
      {KI_TYPE_UINT, 0xFFFFFFFFu, 'E'},
      {KI_TYPE_INT, 0x80000000u, 'E'},
      {KI_TYPE_INT, 0xFFFFFFFFu, 'E'},
  };
  for (const auto& c : kCases) {
    // The largest value stands last and decides the letter. The eight small ones bring the list to
    // nine, the shortest length that is packed here.
    std::vector<uint32_t> values = {7, 0, 1, 2, 3, 4, 5, 6, c.largest};
    KtArray* source = Keep(KiArrayConvert(9, 1, c.type, values.data()));
    const std::string text = Written(source, true);
    ASSERT_TRUE(text.starts_with(std::string("9 1 b85") + kParamTypes[c.type].name + "\n" + c.letter))
        << text;
    EXPECT_TRUE(SameArray(Parse(text), source)) << text;
  }
  // Many values of an odd width, so that they straddle the packed words; and eight values,
  // which are written as text.
  std::vector<uint32_t> many(1001);
  // 617 is odd, so multiplying by it modulo 1024 repeats no value among these 1001. Already the
  // second value, 617, needs 10 bits.
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = (i * 617) % 1024;
  KtArray* wide = Keep(KiArrayConvert(uint32_t(many.size()), 1, KI_TYPE_UINT, many.data()));
  EXPECT_TRUE(SameArray(Parse(Written(wide, true)), wide));
  // The lowest int is written as a difference because 2147483648 does not fit an int, so its
  // negation would not be an int constant.
  const int32_t eight[8] = {-5, 4, 3, 2, 1, 0, -1, -2147483647 - 1};
  KtArray* text = Keep(KiArrayConvert(8, 1, KI_TYPE_INT, eight));
  EXPECT_EQ(Written(text, true), "8 1 INT\n-5 4 3 2 1 0 -1 -2147483648\n");
  EXPECT_TRUE(SameArray(Parse(Written(text, true)), text));
  EXPECT_EQ(LineCount(), 0u);
}

// Every form the writer gives, text and base85, reads back to the same array; floats are the
// same bits.
TEST_F(ArrayParserTest, WhatTheWriterWritesReadsBackEqual) {
  KtNode* a = Shader("node a");
  KtNode* b = Shader("b");
  const KtMatrix m = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 0.1f}};
  // Values that are easily lost in text: fractions with no exact binary form, negative zero, the
  // smallest denormal and the largest finite float. 16777217 is 2^24 + 1, which a float cannot
  // hold, so the array stores 16777216.
  std::vector<float> awkward = {0.1f, 1e-10f, -0.0f, 1e-45f, 3.4028235e38f, 1.0f / 3, -7, 16777217.0f};
  // Brings the list to 48 floats, enough for the largest array taken from it below besides the
  // full list: 4 points with 2 keys use 4 * 2 * 3 = 24.
  for (int i = 0; i < 40; ++i) awkward.push_back(float(i) * 0.37f - 5);
  std::vector<uint8_t> flags(40);
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = uint8_t(i % 3 == 0);
  std::vector<uint8_t> bytes(40);
  // The product wraps at 256, so the values do not simply rise: i = 7 gives 259 - 256 = 3.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37);
  // The sub-arrays differ in type and length, and one has no elements, so a header must be read
  // correctly even where no value follows it.
  KtArray* nested[3] = {KiArray(1, 1, KI_TYPE_FLOAT, 5.0), KiArrayAllocate(0, 1, KI_TYPE_POINT),
                        KiArray(2, 1, KI_TYPE_STRING, "x", "y")};
  const std::vector<KtArray*> kArrays = {
      KiArrayConvert(uint32_t(awkward.size()), 1, KI_TYPE_FLOAT, awkward.data()),
      KiArrayConvert(8, 1, KI_TYPE_FLOAT, awkward.data()),
      KiArrayConvert(4, 2, KI_TYPE_POINT, awkward.data()),
      KiArrayConvert(2, 1, KI_TYPE_RGB, awkward.data()),
      KiArrayConvert(3, 1, KI_TYPE_RGBA, awkward.data()),
      KiArrayConvert(5, 1, KI_TYPE_VECTOR, awkward.data()),
      KiArrayConvert(5, 1, KI_TYPE_POINT2, awkward.data()),
      KiArray(2, 1, KI_TYPE_MATRIX, &m, &m),
      KiArrayConvert(40, 1, KI_TYPE_BOOLEAN, flags.data()),
      KiArrayConvert(40, 1, KI_TYPE_BYTE, bytes.data()),
      KiArray(3, 1, KI_TYPE_STRING, "say \"hi\"", "C:/dir", "tab\tand # hash"),
      KiArray(3, 1, KI_TYPE_NODE, a, nullptr, b),
      KiArrayConvert(3, 1, KI_TYPE_ARRAY, nested),
  };
  for (KtArray* array : kArrays) {
    Keep(array);
    // Both settings of the writer are tried on every array, including those that come out as text
    // either way.
    for (bool binary : {false, true}) {
      const std::string text = Written(array, binary) + " end";
      EXPECT_TRUE(SameArray(Parse(text), array)) << text;
      EXPECT_EQ(next_, "end") << text;
    }
  }
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(ArrayParserTest, ValuesWithoutHeaderAreOneElement) {
  // A header is two whole numbers and a type name; if that does not fit, the words are put back
  // and read as values. "1 2 3" starts like a header, but 3 is no type, so it is one POINT. "-1 1
  // FLOAT" has a negative count, so -1 is the value and "1" is left over.
  const struct {
    const char* text;
    uint8_t declared;
    std::vector<uint8_t> data;
    const char* next;
  } kCases[] = {
      {"4 radius", KI_TYPE_FLOAT, Bytes({4.0f}), "radius"},
      {"1 2 3 next", KI_TYPE_POINT, Bytes({1.0f, 2.0f, 3.0f}), "next"},
      {"1.5 2.5 float", KI_TYPE_FLOAT, Bytes({1.5f}), "2.5"},  // a header needs whole numbers
      {"-1 1 FLOAT", KI_TYPE_FLOAT, Bytes({-1.0f}), "1"},
      {"3 1 bool", KI_TYPE_BOOLEAN, Bytes<uint8_t>({1}), "1"},  // "bool" is base64 of "ool"
      {"two words", KI_TYPE_STRING, {}, "words"},
  };
  for (const auto& c : kCases) {
    const KtArray* array = Parse(c.text, c.declared);
    ASSERT_TRUE(array) << c.text;
    EXPECT_EQ(array->type, c.declared) << c.text;
    EXPECT_EQ(array->nelements, 1u) << c.text;
    // The bytes of a KtString cannot be written down as a constant, so for the string only type
    // and count are checked.
    if (c.declared != KI_TYPE_STRING) {
      EXPECT_EQ(DataOf(array), c.data) << c.text;
    }
    EXPECT_EQ(next_, c.next) << c.text;
  }
  EXPECT_EQ(LineCount(), 0u);
}

// Damaged and hostile values: each gives its message, never reads past its "}", and leaves
// the input where the rest of the block can be read.
TEST_F(ArrayParserTest, DamagedValuesAreReportedAndReadNoFurther) {
  // Text values that run short give no array, while a damaged encoded block, an unsupported type
  // or zero keys still give one. The expected count includes components: 2 RGB elements need 2 * 3
  // = 6 values. A count above 32 bits, such as 99999999999, fails with the parser's message alone,
  // whereas 4000000000 with 2 keys also brings the one from KiArrayAllocate.
  const struct {
    const char* text;
    uint8_t declared;
    bool array;  // an array is still returned
    std::vector<std::string> messages;
    const char* next;
  } kCases[] = {
      {"2 1 b85NODE zzzz",
       KI_TYPE_NONE,
       true,
       {"[ksf] line 1: n.a: array type 12 not yet supported"},
       "zzzz"},
      {"2 1 b64STRING AAAA",
       KI_TYPE_NONE,
       true,
       {"[ksf] line 1: n.a: array type 10 not yet supported"},
       "AAAA"},
      {"2 1 bARRAY AAAA", KI_TYPE_NONE, true, {"[ksf] line 1: n.a: array type 13 not yet supported"}, "AAAA"},
      {"5", KI_TYPE_ENUM, true, {"[ksf] line 1: n.a: array type 15 not yet supported"}, "5"},
      {"4000000000 2 FLOAT 1",
       KI_TYPE_NONE,
       false,
       {"KiArrayAllocate: unable to allocate array of FLOAT, too many elements (4000000000) or keys (2) "
        "(nelements * nkeys > 2^32)",
        "[ksf] line 1: a: array could not be allocated"},
       "1"},
      {"99999999999 1 FLOAT 1", KI_TYPE_NONE, false, {"[ksf] line 1: a: array could not be allocated"}, "1"},
      {"2 256 FLOAT 1 2",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: n.a: array with 256 motion keys (at most 255)"},
       "1"},
      {"2 0 FLOAT 1 2", KI_TYPE_NONE, true, {"[ksf] line 1: n.a: array with zero motion keys"}, "1"},
      {"3 1 FLOAT 1\n2",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 2: ignoring n.a (expected 3 values for array type FLOAT but found 2)"},
       ""},
      {"2 1 RGB 1 2 3 4 5 }",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: ignoring n.a (expected 6 values for array type RGB but found 5)"},
       "}"},
      {"3 1 INT 1 2 } x",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: ignoring n.a (expected 3 values for array type INT but found 2)"},
       "}"},
      {"3 1 UINT 1 2",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: ignoring n.a (expected 3 values for array type UINT but found 2)"},
       ""},
      {"2 1 STRING \"a\" }",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: ignoring n.a (expected 2 values for array type STRING but found 1)"},
       "}"},
      {"3 1 NODE a }",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: ignoring n.a (expected 3 values for array type NODE but found 1)"},
       "}"},
      {"2 1 BOOL on maybe", KI_TYPE_NONE, true, {"[ksf] line 1: unknown boolean token"}, ""},
      {"3 1 b85FLOAT y8TF", KI_TYPE_NONE, true, {"[ksf] line 1: corrupt base85 data for n.a"}, ""},
      {"3 1 b85FLOAT y~ rest", KI_TYPE_NONE, true, {"[ksf] line 1: corrupt base85 data for n.a"}, "~"},
      {"3 1 b64FLOAT AACAPwAAAEAAAEB next",
       KI_TYPE_NONE,
       true,
       {"[ksf] line 1: corrupt base64 data for n.a"},
       "next"},
      {"3 1 b64FLOAT AACA }", KI_TYPE_NONE, true, {"[ksf] line 1: corrupt base64 data for n.a"}, "}"},
      {"9 1 b85UINT a$$$$",
       KI_TYPE_NONE,
       true,
       {"[ksf] line 1: n.a: unknown packing \"a\" of base85 data"},
       "$$$$"},
      {"9 1 b85UINT B$$", KI_TYPE_NONE, true, {"[ksf] line 1: corrupt base85 data for n.a"}, ""},
      {"1 2 3",
       KI_TYPE_ARRAY,
       false,
       {"[ksf] line 1: n.a: an array of arrays needs a header on each array"},
       "1"},
      {"2 1 ARRAY 1 1 FLOAT 5 7 8",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: n.a: an array of arrays needs a header on each array",
        "[ksf] line 1: ignoring n.a (expected 2 values for array type ARRAY but found 1)"},
       "7"},
      {"2 1 ARRAY 1 1 FLOAT 5 }",
       KI_TYPE_NONE,
       false,
       {"[ksf] line 1: ignoring n.a (expected 2 values for array type ARRAY but found 1)"},
       "}"},
      {"x",
       KI_TYPE_FLOAT,
       false,
       {"[ksf] line 1: ignoring n.a (expected 1 values for array type FLOAT but found 0)"},
       "x"},
  };
  for (const auto& c : kCases) {
    // Each case starts with no captured messages; otherwise the counts below would include those
    // of the cases before it.
    Forget();
    const KtArray* array = Parse(c.text, c.declared);
    EXPECT_EQ(array != nullptr, c.array) << c.text;
    for (const std::string& message : c.messages)
      EXPECT_EQ(Logged(KI_SEVERITY_ERROR, message) + Logged(KI_SEVERITY_WARNING, message), 1)
          << c.text << ": " << message;
    // With each expected message found once, an equal total means that nothing else was logged.
    EXPECT_EQ(LineCount(), c.messages.size()) << c.text;
    EXPECT_EQ(next_, c.next) << c.text;
  }
}

// A block cut short ends at the line of the next parameter, or where a line break cuts a
// word, and takes none of what follows for its digits; a block on several lines still reads.
TEST_F(ArrayParserTest, ACutBase85BlockEndsAtTheNextParameterLine) {
  // Three points are 9 floats or 36 bytes, and base85 turns 4 bytes into 5 characters, which gives
  // the 45 characters taken below.
  const KtArray* points =
      Keep(KiArray(3, 1, KI_TYPE_POINT, KtPoint{0.5f, 2, 3}, KtPoint{7.25f, 9.5f, 11}, KtPoint{13, 17, 19}));
  const std::string written = Written(points, true);
  const size_t header = written.find('\n') + 1;
  ASSERT_EQ(written.substr(0, header), "3 1 b85POINT\n");
  const std::string block = written.substr(header, 45);
  // The cuts below rely on words of five characters: 20 characters end exactly after the fourth
  // word, and 22 end two characters into the fifth. A shortened word in the block would shift
  // both.
  ASSERT_EQ(block.find_first_of(" \nzy!"), std::string::npos) << "nine plain words";

  // "u" and "f" are parameters of the node, and "vvvvv" is not. That last one has the length of a
  // whole base85 word, so in its case below only the word broken at the line end can stop the
  // block.
  EXPECT_TRUE(KsfOpensParameterLine(node_, "u"));
  EXPECT_TRUE(KsfOpensParameterLine(node_, "f"));
  EXPECT_FALSE(KsfOpensParameterLine(node_, "vvvvv"));
  // The line named is that of the block's last word read: its header, or its packing letter.
  const struct {
    std::string text;
    bool whole;
    std::string next;
    int line = 1;
  } kCases[] = {
      {"3 1 b85POINT\n" + block.substr(0, 20) + "\nf 0.5\n", false, "f"},
      {"3 1 b85POINT\n" + block.substr(0, 22) + "\n  f 0.5\n", false, "f"},
      {"3 1 b85POINT\n\nf 0.5 }", false, "f"},
      {"3 1 b85POINT\n" + block.substr(0, 22) + "\nvvvvv next", false, "vvvvv"},
      {"9 1 b85UINT\nu 7\n", false, "u"},
      {"9 1 b85UINT\nB\n  u 7\n", false, "u", 2},
      {"3 1 b85POINT\n" + block.substr(0, 20) + "\n" + block.substr(20) + "\nf 0.5", true, "f"},
      {"3 1 b85POINT\n" + block.substr(0, 20) + "\n\n  " + block.substr(20, 5) + "\n" + block.substr(25) +
           "\n}",
       true, "}"},
  };
  for (const auto& c : kCases) {
    Forget();
    const KtArray* array = Parse(c.text);
    ASSERT_NE(array, nullptr) << c.text;
    const std::string corrupt = "[ksf] line " + std::to_string(c.line) + ": corrupt base85 data for n.a";
    // The damage is reported once however much of the block is absent, and not at all for a whole
    // block spread over lines.
    EXPECT_EQ(Logged(KI_SEVERITY_ERROR, corrupt), c.whole ? 0 : 1) << c.text;
    EXPECT_EQ(next_, c.next) << c.text;
    // A cut block still gives an array, but not the one that was written.
    EXPECT_EQ(SameArray(array, points), c.whole) << c.text;
  }
}

// Cut anywhere, a value returns without reading past the end: the address sanitizer watches.
TEST_F(ArrayParserTest, EveryPrefixOfAValueReturns) {
  std::vector<uint32_t> ids(40);
  // The largest id is 39 * 1000 = 39000, and there are more than eight, so the writer packs them
  // and the cuts also fall around the packing letter.
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i * 1000;
  const KtArray* packed = Keep(KiArrayConvert(uint32_t(ids.size()), 1, KI_TYPE_UINT, ids.data()));
  const std::string packed_text = Written(packed, true);
  const std::string kValues[] = {
      packed_text,
      "2 1 ARRAY\n  2 1 b85FLOAT\ny8TFfd\n  1 1 STRING \"a \\\"b\\\" c\"",
      "3 1 b64VECTOR AACAPwAAAEAAAEBAAACAPwAAAEAAAEBAAACAPwAAAEAAAEBA",
      "2 2 NODE \"x\" NULL y \"z\"",
  };
  for (const std::string& value : kValues) {
    // Runs from the empty text up to and including the whole value.
    for (size_t length = 0; length <= value.size(); ++length) {
      // A string of its own ends at the cut. A view into the full value would have the remaining
      // characters behind it, and reading past the end would go unnoticed.
      const std::string prefix = value.substr(0, length);
      Parse(prefix);
    }
  }
}

TEST_F(ArrayParserTest, ShortEncodedBlocksLeaveTheRestZero) {
  // Three floats need 12 bytes, but the text holds one whole word and part of the next. The
  // incomplete word adds nothing, so the second and third floats stay zero.
  const KtArray* b85 = Parse("3 1 b85FLOAT y8TF");
  ASSERT_TRUE(b85);
  EXPECT_EQ(DataOf(b85), Bytes({1.0f, 0.0f, 0.0f}));
  // Eight base64 characters carry 6 of the 8 bytes: the first float and half of the second.
  const KtArray* b64 = Parse("2 1 b64FLOAT AACAPwAA");
  ASSERT_TRUE(b64);
  EXPECT_EQ(DataOf(b64), Bytes({1.0f, 0.0f}));
  // Zero keys are raised to one, so the array has room for two floats, but the numbers in the text
  // are not read into it.
  const KtArray* zero_keys = Parse("2 0 FLOAT 1 2");
  ASSERT_TRUE(zero_keys);
  EXPECT_EQ(zero_keys->nkeys, 1u);
  EXPECT_EQ(DataOf(zero_keys), Bytes({0.0f, 0.0f}));
}

TEST_F(ArrayParserTest, NestingStopsAtItsLimit) {
  // The count includes the innermost FLOAT array: nested(3) gives "1 1 ARRAY 1 1 ARRAY 1 1 FLOAT
  // 5".
  auto nested = [](int arrays) {
    std::string text;
    for (int i = 1; i < arrays; ++i) text += "1 1 ARRAY ";
    return text + "1 1 FLOAT 5";
  };
  const KtArray* deepest = Parse(nested(int(kKsfMaxDepth)));
  ASSERT_TRUE(deepest);
  // Goes down one level less than the limit, since the outermost array is the first level.
  for (uint32_t i = 1; i < kKsfMaxDepth; ++i) deepest = static_cast<KtArray**>(deepest->data)[0];
  EXPECT_EQ(DataOf(deepest), Bytes({5.0f}));
  EXPECT_EQ(LineCount(), 0u);
  // One level too many tests the exact limit; 100000 shows that the depth of the text does not
  // drive the depth of recursion, which could exhaust the stack.
  for (int arrays : {int(kKsfMaxDepth) + 1, 100000}) {
    Forget();
    EXPECT_FALSE(Parse(nested(arrays)));
    // One message for the whole value, not one for each level that is given up.
    EXPECT_EQ(Errors("[ksf] line 1: n.a: arrays nested deeper than 64"), 1);
  }
}

// Text put back after a failed header or value is read again with its own line numbers.
TEST_F(ArrayParserTest, LinesStayRightAcrossPutBackText) {
  EXPECT_TRUE(Parse("3 1 FLOAT\n1\n2\n3\nnext"));
  EXPECT_EQ(next_, "next");
  EXPECT_EQ(next_line_, 4u);
  // "1.5" cannot start a header, so it is the single value, and "2.5" must still be reported on
  // its own line, the second, counted as 1.
  EXPECT_TRUE(Parse("1.5\n2.5\nfloat\nnext", KI_TYPE_FLOAT));
  EXPECT_EQ(next_, "2.5");
  EXPECT_EQ(next_line_, 1u);
  EXPECT_FALSE(Parse("\n\n2 1 FLOAT\n1\n}", KI_TYPE_FLOAT));
  // The two empty lines count too. The brace that ends the short list is on the fifth line, which
  // the message calls 5 and next_line_ calls 4.
  EXPECT_EQ(Warnings("[ksf] line 5: ignoring n.a (expected 2 values for array type FLOAT but found 1)"), 1);
  EXPECT_EQ(next_, "}");
  EXPECT_EQ(next_line_, 4u);
}

}  // namespace
}  // namespace kivrel::testing
