// The text that the scene writer produces for small scenes, checked against the format.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/decimal_comma.h"
#include "ki.h"
#include "scene/base_codecs.h"
#include "scene/packed_idx_array.h"
#include "scene/param_values_fixture.h"
#include "scene/user_params.h"

namespace kivrel::testing {
namespace {

// Writes small scenes with KiKSFWrite and compares the resulting text with the expected syntax;
// base85 data is decoded again and compared by value. Shader and Uints make named nodes, Write
// writes the universe and returns the whole text through ReadFile, and Block cuts one node out of
// it. A write without preserve_scene_data can release arrays it has written, so a test that needs
// the same array in two writes has to set that option first. The remaining tests cover links, user
// data, options, overrides, gzip output and refused writes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SceneWriterTest : public ValuesTest {
 protected:
  // Removes whatever path_ names by now, as a test may have changed it. The result is ignored
  // because some tests write nothing there.
  void TearDown() override {
    std::remove(path_.c_str());
    ValuesTest::TearDown();
  }
  // The scene as written with the mask, "###" header included.
  std::string Write(uint32_t mask = KI_NODE_SHADER | KI_NODE_SHAPE, bool binary = false) {
    // Each call overwrites the same file, so the text returned is that of the latest write.
    EXPECT_EQ(KiKSFWrite(path_.c_str(), mask, false, binary), 0);
    return ReadFile(path_);
  }
  // The block of the named node: from its type word to the closing brace.
  std::string Block(const std::string& text, const std::string& name) {
    // Works outwards from the name line. The name is searched without quotes, so a node whose name
    // is written in quotes is not found and gives an empty string.
    const size_t at = text.find("\n name " + name + "\n");
    if (at == std::string::npos) return {};
    // A blank line stands before each block, so the block begins just past the last "\n\n" ahead
    // of the name; the 2 skips those newlines.
    const size_t begin = text.rfind("\n\n", at) + 2;
    return text.substr(begin, text.find("}\n", at) + 2 - begin);
  }
  KtNode* Shader(const char* name) {
    KtNode* node = Make("values_slots");
    KiNodeSetStr(node, "name", name);
    return node;
  }
  KtNode* Uints(const char* name, const std::vector<uint32_t>& values) {
    KtNode* node = Shader(name);
    EXPECT_TRUE(KiNodeDeclare(node, "ids", "constant ARRAY UINT"));
    // The list is a user parameter, so the writer has to put a declare line in front of its
    // values.
    KiNodeSetArray(node, "ids", KiArrayConvert(uint32_t(values.size()), 1, KI_TYPE_UINT, values.data()));
    return node;
  }
  // ctest runs the tests of this file as parallel processes: each writes a file of its own.
  std::string path_ = ::testing::TempDir() + "scene_writer_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ksf";
};

TEST_F(SceneWriterTest, WritesEveryScalarTypeAsTheReaderTakesIt) {
  KtNode* other = Shader("other");
  // Each row sets one parameter on a fresh node, and the block must then hold the name and that
  // line alone, so untouched parameters are left out. The lambdas capture nothing, which lets them
  // convert to plain function pointers; the node to point at comes in as an argument.
  const struct {
    void (*set)(KtNode* node, KtNode* other);
    const char* line;
  } kCases[] = {
      {[](KtNode* n, KtNode*) { KiNodeSetByte(n, "b", 200); }, " b 200\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetInt(n, "i", -7); }, " i -7\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetUInt(n, "u", 4000000000u); }, " u 4000000000\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetBool(n, "bo", true); }, " bo on\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetFlt(n, "f", 0.1f); }, " f 0.100000001\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetFlt(n, "f", 0.25f); }, " f 0.25\n"},  // the default, set explicitly
      {[](KtNode* n, KtNode*) { KiNodeSetRGB(n, "c", 1, 0.5f, 1e-10f); }, " c 1 0.5 1.00000001e-10\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetRGBA(n, "ca", 1, 2, 3, 4); }, " ca 1 2 3 4\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetVec(n, "v", -1, 0, 1); }, " v -1 0 1\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetPnt2(n, "p2", 3, 4); }, " p2 3 4\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetStr(n, "s", "say \"hi\" C:\\"); }, " s \"say \\\"hi\\\" C:/\"\n"},
      {[](KtNode* n, KtNode* o) { KiNodeSetPtr(n, "n", o); }, " n \"other\"\n"},
      {[](KtNode* n, KtNode*) { KiNodeSetStr(n, "e", "quadratic"); }, " e \"quadratic\"\n"},
      {[](KtNode* n, KtNode*) {
         const KtMatrix m = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
         KiNodeSetMatrix(n, "m", m);
       },
       " m \n 1 2 3 4\n 5 6 7 8\n 9 10 11 12\n 13 14 15 16\n"},
      {[](KtNode* n, KtNode*) {
         KiNodeSetArray(n, "a", KiArray(1, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}));
       },
       " a 1 2 3\n"},  // one element: no header
      {[](KtNode* n, KtNode*) {
         // Two elements bring the header "2 1 POINT", for two elements and one key, and the six
         // numbers go on the next line.
         KiNodeSetArray(n, "a", KiArray(2, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6}));
       },
       " a 2 1 POINT\n1 2 3 4 5 6\n"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    const std::string name = "n" + std::to_string(i++);
    c.set(Shader(name.c_str()), other);
    // All nodes made so far are written again each time, so the block is picked by the name of
    // this row.
    const std::string block = Block(Write(), name);
    // Floats get up to nine significant digits, enough to read back the same float: 0.1f becomes
    // 0.100000001, while 0.25f needs just 0.25.
    EXPECT_EQ(block, "values_slots\n{\n name " + name + "\n" + c.line + "}\n") << c.line;
  }
}

TEST_F(SceneWriterTest, PacksIntegerListsInTheNarrowestRestrictedWidth) {
  // Each largest value but the last fills its width exactly: 255 takes 8 bits, 1023 takes 10,
  // 65535 takes 16, then 21 and 24. One more than the 24-bit limit falls through to E. The letters
  // do not follow the widths: F, with 10 bits, lies between B and C.
  const struct {
    uint32_t largest;
    char letter;
  } kCases[] = {{255, 'B'},     {1023, 'F'}, {65535, 'C'}, {(1u << 21) - 1, 'G'}, {(1u << 24) - 1, 'D'},
                {1u << 24, 'E'}};
  for (const auto& c : kCases) {
    // Nine values, since a list of eight is written as text even in a binary write.
    std::vector<uint32_t> values = {0, 1, 2, 3, 4, 5, 6, 7, c.largest};
    const std::string name = "ids" + std::to_string(c.largest);
    Uints(name.c_str(), values);
    const std::string block = Block(Write(KI_NODE_SHADER, true), name);
    const std::string head = " declare ids constant ARRAY UINT\n ids 9 1 b85UINT\n";
    const size_t at = block.find(head);
    ASSERT_NE(at, std::string::npos) << block;
    // The letter stands directly in front of the encoded text. A wrong one ends the test here,
    // because the decoding below depends on it.
    ASSERT_EQ(block[at + head.size()], c.letter) << c.largest;
    // The encoded text decodes to the same values in that packing.
    const size_t begin = at + head.size() + 1;
    const std::string encoded = block.substr(begin, block.find('\n', begin) - begin);
    // The letter is the packing code counted from 'A': B gives 1 and F gives 5.
    const int code = c.letter - 'A';
    std::unique_ptr<PackedIdxArray> packed(NewPackedIdxArray(code));
    // The buffer has exactly the packed size of nine values, so a full decode also shows that the
    // text was not too short.
    std::vector<uint8_t> bytes(PackedIdxArrayDataSize(9, code));
    Base85Decoder decoder(bytes.data(), bytes.size());
    decoder.decodeChunk(encoded.data(), encoded.size());
    ASSERT_EQ(decoder.decodedSize(), bytes.size());
    packed->data = bytes.data();
    packed->count = 9;
    // The vector owns these bytes and is destroyed before the packed array, which must therefore
    // not treat them as its own.
    packed->borrowed = true;
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(packed->get(i), values[i]) << c.largest;
  }
}

TEST_F(SceneWriterTest, WritesShortOrTextIntegerListsAsText) {
  Uints("eight", {1, 2, 3, 4, 5, 6, 7, 8});
  Uints("nine", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Eight values stay text although the write is binary.
  EXPECT_NE(Block(Write(KI_NODE_SHADER, true), "eight").find(" ids 8 1 UINT\n1 2 3 4 5 6 7 8\n"),
            std::string::npos);
  // Nine values in a text write take the layout for long lists, with lines that begin with two
  // blanks.
  EXPECT_NE(Block(Write(KI_NODE_SHADER, false), "nine").find(" ids 9 1 UINT\n  1 2 3 4 5 6 7 8 9\n"),
            std::string::npos);
}

TEST_F(SceneWriterTest, NegativeIntegersKeepEveryBit) {
  KtNode* node = Shader("neg");
  ASSERT_TRUE(KiNodeDeclare(node, "offsets", "constant ARRAY INT"));
  // Negative values have their top bit set, so none of the narrower packings can hold them. The
  // smallest int is written as a difference because the literal 2147483648 does not fit an int.
  const int32_t values[9] = {-1, -2, 3, 0, -2147483647 - 1, 5, 6, 7, 8};
  KiNodeSetArray(node, "offsets", KiArrayConvert(9, 1, KI_TYPE_INT, values));
  const std::string block = Block(Write(KI_NODE_SHADER, true), "neg");
  // The E is part of the text searched for, so the encoded data starts right behind the match.
  const std::string head = " offsets 9 1 b85INT\nE";
  const size_t at = block.find(head);
  ASSERT_NE(at, std::string::npos) << block;
  const size_t begin = at + head.size();
  const std::string encoded = block.substr(begin, block.find('\n', begin) - begin);
  int32_t back[9] = {};
  // In this packing the decoded bytes are the plain 32-bit values and can go straight into an int
  // array.
  Base85Decoder decoder(back, sizeof(back));
  decoder.decodeChunk(encoded.data(), encoded.size());
  ASSERT_EQ(decoder.decodedSize(), sizeof(back));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(back[i], values[i]);
}

TEST_F(SceneWriterTest, FloatArraysGoBase85OnlyFromThirtySixBytes) {
  // Three points of three floats make 9 x 4 = 36 bytes, just enough for base85.
  KtNode* three = Shader("three");
  KiNodeSetArray(three, "a",
                 KiArray(3, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6}, KtPoint{7, 8, 9}));
  const std::string binary = Block(Write(KI_NODE_SHADER, true), "three");
  const size_t at = binary.find(" a 3 1 b85POINT\n");
  ASSERT_NE(at, std::string::npos) << binary;
  // Float data has no packing letter: the encoded text starts right after the header line.
  const size_t begin = at + std::strlen(" a 3 1 b85POINT\n");
  const std::string encoded = binary.substr(begin, binary.find('\n', begin) - begin);
  float back[9] = {};
  Base85Decoder decoder(back, sizeof(back));
  decoder.decodeChunk(encoded.data(), encoded.size());
  ASSERT_EQ(decoder.decodedSize(), sizeof(back));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(back[i], float(i + 1));
  KiUniverseGetOptions();
  // The binary write may have released the array of the first node, so the text write gets a new
  // node with the same points.
  KtNode* again = Shader("again");
  KiNodeSetArray(again, "a",
                 KiArray(3, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6}, KtPoint{7, 8, 9}));
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  EXPECT_NE(Block(Write(KI_NODE_SHADER, false), "again").find(" a 3 1 POINT\n1 2 3 4 5 6 7 8 9\n"),
            std::string::npos);
}

TEST_F(SceneWriterTest, LongTextArraysWrapAtEightyColumns) {
  KtNode* node = Shader("long");
  ASSERT_TRUE(KiNodeDeclare(node, "w", "constant ARRAY FLOAT"));
  // Each value prints as 0.123456791, 11 characters and a blank, so thirty of them need about 360
  // columns and have to wrap.
  std::vector<float> values(30, 0.123456791f);
  KiNodeSetArray(node, "w", KiArrayConvert(30, 1, KI_TYPE_FLOAT, values.data()));
  const std::string block = Block(Write(KI_NODE_SHADER), "long");
  const size_t begin = block.find(" w 30 1 FLOAT\n") + std::strlen(" w 30 1 FLOAT\n");
  std::istringstream lines(block.substr(begin, block.find("}\n") - begin));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.substr(0, 2), "  ");
    // Two blanks of indent, eighty columns, and room for the one value that crosses the limit
    // before the line is broken.
    EXPECT_LT(line.size(), 2u + 80u + 12u) << line;
    // A line of n values has two leading blanks and n - 1 between the values, n + 1 in all; taking
    // one off gives n.
    count += int(std::count(line.begin(), line.end(), ' ') - 1);
  }
  EXPECT_EQ(count, 30);
}

TEST_F(SceneWriterTest, LargeArraysArriveWholeInEitherForm) {
  // The node is written twice below, and without this option the first write could release its
  // array.
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  KtNode* node = Shader("big");
  ASSERT_TRUE(KiNodeDeclare(node, "w", "constant ARRAY FLOAT"));
  std::vector<float> values(200000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.37f - 1000.0f;
  KiNodeSetArray(node, "w", KiArrayConvert(uint32_t(values.size()), 1, KI_TYPE_FLOAT, values.data()));
  const std::string head = " w 200000 1 b85FLOAT\n";
  const std::string binary = Block(Write(KI_NODE_SHADER, true), "big");
  const size_t begin = binary.find(head) + head.size();
  const std::string encoded = binary.substr(begin, binary.find('\n', begin) - begin);
  std::vector<float> back(values.size());
  Base85Decoder decoder(back.data(), back.size() * sizeof(float));
  decoder.decodeChunk(encoded.data(), encoded.size());
  EXPECT_EQ(decoder.decodedSize(), back.size() * sizeof(float));
  EXPECT_EQ(back, values);
  const std::string text = Block(Write(KI_NODE_SHADER, false), "big");
  // 18 is the length of the header line, its newline included.
  std::istringstream lines(text.substr(text.find(" w 200000 1 FLOAT\n") + 18));
  std::vector<float> read;
  for (std::string line; std::getline(lines, line) && line != "}";) {
    // The longest number has nine digits, a sign, a point and an exponent, as in -1.23456789e-10:
    // 15 characters and a blank.
    EXPECT_LT(line.size(), 2u + 80u + 16u);
    std::istringstream numbers(line);
    for (float f; numbers >> f;) read.push_back(f);
  }
  // Exact equality is meant: the digits written have to bring back each float unchanged.
  EXPECT_EQ(read, values);
}

TEST_F(SceneWriterTest, NestedArraysKeepTheirHeadersAndAbsentOnesReadAsEmpty) {
  KtNode* node = Shader("nest");
  ASSERT_TRUE(KiNodeDeclare(node, "parts", "constant ARRAY ARRAY"));
  ASSERT_TRUE(KiNodeDeclare(node, "none", "constant ARRAY FLOAT"));
  // The second element is null; it is written as an empty byte array, "0 1 BYTE", so that the
  // outer count of 2 still holds.
  KtArray* parts[2] = {KiArray(1, 1, KI_TYPE_FLOAT, 5.0f), nullptr};
  KiNodeSetArray(node, "parts", KiArrayConvert(2, 1, KI_TYPE_ARRAY, parts));
  // An inner array keeps its header even with one element, unlike an array set directly on a
  // parameter. The array that was never filled leaves its declaration and no value line.
  EXPECT_EQ(Block(Write(KI_NODE_SHADER), "nest"),
            "values_slots\n{\n name nest\n declare parts constant ARRAY ARRAY\n"
            " parts 2 1 ARRAY \n  1 1 FLOAT\n5\n  0 1 BYTE \n"
            " declare none constant ARRAY FLOAT\n}\n");
}

TEST_F(SceneWriterTest, ShaderColoursMadeLinearAreWrittenAsGiven) {
  // With a gamma of 2, making a colour linear squares it, so the writer has to take the square
  // root to get the given colour back.
  KiNodeSetFlt(KiUniverseGetOptions(), "shader_gamma", 2.0f);
  KtNode* converted = Shader("converted");
  KiNodeSetRGB(converted, "c", 0.25f, 0.25f, 0.25f);
  KtNode* pending = Shader("pending");
  KiNodeSetRGB(pending, "c", 0.25f, 0.25f, 0.25f);
  // What the update of a shader does once it has made the colour linear.
  converted->param_flags[IndexOf(converted, "c")] &= uint8_t(~kParamGammaPending);
  const std::string text = Write(KI_NODE_SHADER);
  EXPECT_NE(Block(text, "pending").find(" c 0.25 0.25 0.25\n"), std::string::npos);
  const std::string block = Block(text, "converted");
  std::istringstream line(block.substr(block.find(" c ") + 3));
  float r = 0, g = 0, b = 0;
  line >> r >> g >> b;
  // The root of 0.25 is 0.5, compared with a tolerance because the power function may round.
  EXPECT_NEAR(r, 0.5f, 1e-3f);
  EXPECT_NEAR(b, 0.5f, 1e-3f);
}

TEST_F(SceneWriterTest, WritesWholeAndComponentLinks) {
  KtNode* source = Make("values_struct");
  KiNodeSetStr(source, "name", "src");
  KtNode* whole = Shader("whole");
  ASSERT_TRUE(KiNodeLink(source, "c", whole));
  KtNode* part = Shader("part");
  KiNodeSetRGB(part, "c", 1, 2, 3);
  ASSERT_TRUE(KiNodeLinkOutput(source, "g", part, "c.r"));
  const std::string text = Write(KI_NODE_SHADER);
  // A link to the whole colour takes the place of its value.
  EXPECT_EQ(Block(text, "whole"), "values_slots\n{\n name whole\n c src\n}\n");
  // With a link to one component the value is written as well, since green and blue still come
  // from it; the link follows on a line of its own.
  EXPECT_EQ(Block(text, "part"), "values_slots\n{\n name part\n c 1 2 3\n c.r src.g\n}\n");
}

TEST_F(SceneWriterTest, QuotesAwkwardNamesAndDropsLinksItCannotWrite) {
  KtNode* source = Shader("my source");
  KtNode* target = Shader("target");
  // A link is written as a bare word, which a name with a blank cannot be. The pointer set next is
  // written in quotes, so the same name is no trouble there.
  ASSERT_TRUE(KiNodeLink(source, "f", target));
  KiNodeSetPtr(target, "n", source);
  Shader("hash#tag");
  const std::string text = Write(KI_NODE_SHADER);
  EXPECT_NE(text.find("\n name \"my source\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n name \"hash#tag\"\n"), std::string::npos);
  // Just the link line is missing; the rest of the block is written as usual.
  EXPECT_EQ(Block(text, "target"), "values_slots\n{\n name target\n n \"my source\"\n}\n");
  EXPECT_EQ(
      Warnings("[ksf] writing .ksf: link of f from node \"my source\" left out: its name cannot be written"),
      1);
}

TEST_F(SceneWriterTest, WritesUserDataOfEachCategory) {
  KtNode* node = Shader("user");
  ASSERT_TRUE(KiNodeDeclare(node, "k", "constant FLOAT"));
  KiNodeSetFlt(node, "k", 2.5f);
  ASSERT_TRUE(KiNodeDeclare(node, "per_face", "uniform INT"));
  KiNodeSetArray(node, "per_face", KiArray(2, 1, KI_TYPE_INT, -1, 2));
  ASSERT_TRUE(KiNodeDeclare(node, "rest", "varying POINT"));
  // A single point loses its header in user data too, so the line is "rest 1 2 3".
  KiNodeSetArray(node, "rest", KiArray(1, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}));
  ASSERT_TRUE(KiNodeDeclare(node, "uvlist", "indexed POINT2"));
  KiNodeSetArray(node, "uvlist", KiArray(2, 1, KI_TYPE_POINT2, KtPoint2{0, 1}, KtPoint2{1, 0}));
  // Declaring the indexed uvlist also brought its index array uvidxs, which is set, and later
  // written, without a declaration of its own.
  KiNodeSetArray(node, "uvidxs", KiArray(3, 1, KI_TYPE_UINT, 0u, 1u, 0u));
  ASSERT_TRUE(KiNodeDeclare(node, "gone", "constant INT"));
  // A disabled parameter must leave no trace in the block, neither its declaration nor a value.
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i)
    if (std::string(node->m_user_entries[i].name.c_str()) == "gone") NodeDisableUserParam(node, i);
  EXPECT_EQ(Block(Write(KI_NODE_SHADER), "user"),
            "values_slots\n{\n name user\n"
            " declare k constant FLOAT\n k 2.5\n"
            " declare per_face uniform INT\n per_face 2 1 INT\n-1 2\n"
            " declare rest varying POINT\n rest 1 2 3\n"
            " declare uvlist indexed POINT2\n uvlist 2 1 POINT2\n0 1 1 0\n"
            " uvidxs 3 1 UINT\n0 1 0\n"
            "}\n");
}

TEST_F(SceneWriterTest, ReleasesWrittenArraysUnlessAskedToPreserve) {
  KtNode* node = Shader("geo");
  KiNodeSetArray(node, "a", KiArray(2, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6}));
  EXPECT_NE(Block(Write(KI_NODE_SHADER), "geo").find(" a 2 1 POINT\n"), std::string::npos);
  // The first write released the array, so the second has nothing but the name to write.
  EXPECT_EQ(Block(Write(KI_NODE_SHADER), "geo"), "values_slots\n{\n name geo\n}\n");
  // A write that preserves cannot bring released data back.
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  Write(KI_NODE_SHADER);
  // The flag stays false once a write has released data, even though the latest write ran with the
  // option on.
  EXPECT_FALSE(TheUniverse()->scene_data_preserved);
  EXPECT_FALSE(TheUniverse()->writing_scene);
}

TEST_F(SceneWriterTest, KeepsArraysWithPreserveSceneData) {
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  KtNode* node = Shader("geo");
  KiNodeSetArray(node, "a", KiArray(2, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6}));
  // This is the write that would release the array; the next one shows that it is still there.
  Write(KI_NODE_SHADER);
  EXPECT_NE(Block(Write(KI_NODE_SHADER), "geo").find(" a 2 1 POINT\n"), std::string::npos);
  EXPECT_TRUE(TheUniverse()->scene_data_preserved);
}

TEST_F(SceneWriterTest, OptionsAreWrittenWithoutNameDefaultsThreadsOrIgnoreList) {
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetInt(options, "threads", 3);
  // Unlike a shader parameter, an option set to its default is left out even when it was set
  // explicitly.
  KiNodeSetFlt(options, "shader_gamma", 1.0f);  // its default, set explicitly
  KiNodeSetBool(options, "preserve_scene_data", true);
  const std::string text = Write(KI_NODE_OPTIONS);
  // The match runs from the type word to the closing brace, so one more line, such as a name or
  // the threads, would fail it.
  EXPECT_NE(text.find("\n\n\noptions\n{\n preserve_scene_data on\n}\n"), std::string::npos) << text;
}

TEST_F(SceneWriterTest, HeaderAndGzipOutput) {
  Shader("zipped");
  // TearDown uses the changed path, so the compressed file is removed as well.
  path_ += ".gz";
  ASSERT_EQ(KiKSFWrite(path_.c_str(), KI_NODE_SHADER, false, false), 0);
  gzFile in = gzopen(path_.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string text(4096, '\0');
  // gzread returns -1 on an error, which becomes an empty text here instead of a huge size.
  text.resize(size_t(std::max(0, gzread(in, text.data(), unsigned(text.size())))));
  EXPECT_EQ(gzclose(in), Z_OK);
  // rfind with position 0 tests whether the text starts with the header.
  EXPECT_EQ(text.rfind("### exported: ", 0), 0u);
  EXPECT_NE(text.find("\n### from:     Kivrel "), std::string::npos);
  EXPECT_NE(text.find("\n\n\n\nvalues_slots\n{\n name zipped\n}\n\n"), std::string::npos) << text;
}

TEST_F(SceneWriterTest, RefusedWritesFailAndLeaveNoFlagBehind) {
  Shader("x");
  EXPECT_EQ(KiKSFWrite("|cat", KI_NODE_ALL, false, false), -1);
  EXPECT_EQ(Errors("[ksf] writing to a pipe is not supported |cat"), 1);
  EXPECT_EQ(KiKSFWrite(nullptr, KI_NODE_ALL, false, false), -1);
  EXPECT_EQ(Errors("[ksf] can't write scene, no filename supplied"), 1);
  EXPECT_EQ(KiKSFWrite("/no/such/dir/x.ksf", KI_NODE_ALL, false, false), -1);
  EXPECT_EQ(Errors("[ksf] can't open file \"/no/such/dir/x.ksf\" for writing"), 1);
  // The three refusals above must leave the flag down, or the universe would go on looking as if a
  // write were under way.
  EXPECT_FALSE(TheUniverse()->writing_scene);
  EXPECT_TRUE(TheUniverse()->scene_data_preserved);  // nothing was written, nothing released
  // This device opens like a file but fails when data is written to it, so the error comes after a
  // successful open, later than in the cases above.
  EXPECT_EQ(KiKSFWrite("/dev/full", KI_NODE_ALL, false, false), -1);
  EXPECT_EQ(Errors("[ksf] Problem writing to ksf-file: '/dev/full'"), 1);
  EXPECT_FALSE(TheUniverse()->writing_scene);
}

TEST_F(SceneWriterTest, WritesTheShaderBeforeThisOne) {
  KtNode* first = Shader("first");
  KtNode* second = Shader("second");
  // The shader that runs first is linked into the one that follows, so the line "@before first"
  // belongs to the block of second, and first shows nothing of it.
  ASSERT_TRUE(KiNodeLink(first, "@before", second));
  const std::string text = Write(KI_NODE_SHADER);
  EXPECT_EQ(Block(text, "second"), "values_slots\n{\n name second\n @before first\n}\n");
  EXPECT_EQ(Block(text, "first"), "values_slots\n{\n name first\n}\n");
}

TEST_F(SceneWriterTest, WritesOverridesAsOverrideEntries) {
  KtNode* over = Make("override");
  ASSERT_NE(over, nullptr);
  KiNodeSetStr(over, "node_name", "later one");
  KtString names[2] = {KtString("f"), KtString("c")};
  // param_name and param_value run in parallel: entry i of one belongs to entry i of the other,
  // and param_count says how many are in use.
  KiNodeSetArray(over, "param_name", KiArrayConvert(2, 1, KI_TYPE_STRING, names));
  // The counts include the terminating zero: "0.5\n" is 4 + 1 bytes and "1 2 3\n" is 6 + 1.
  KtArray* lines[2] = {KiArrayConvert(5, 1, KI_TYPE_BYTE, "0.5\n"),
                       KiArrayConvert(7, 1, KI_TYPE_BYTE, "1 2 3\n")};
  KiNodeSetArray(over, "param_value", KiArrayConvert(2, 1, KI_TYPE_ARRAY, lines));
  KiNodeSetInt(over, "param_count", 2);
  const std::string text = Write(KI_NODE_OVERRIDE);
  // Four newlines end the header; past them each entry repeats the quoted node name, and the
  // newline stored in the value ends its line.
  EXPECT_EQ(text.substr(text.find("\n\n\n\n") + 4),
            "override\n{\n \"later one\" f 0.5\n \"later one\" c 1 2 3\n}\n\n");
}

TEST_F(SceneWriterTest, FloatsIgnoreTheHostLocale) {
  if (!SetDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << kNoDecimalCommaLocale;
  KiNodeSetFlt(Shader("comma"), "f", 0.5f);
  const std::string block = Block(Write(KI_NODE_SHADER), "comma");
  // The locale belongs to the whole process, so it is put back as soon as the text has been
  // written.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(block, "values_slots\n{\n name comma\n f 0.5\n}\n");
}

}  // namespace
}  // namespace kivrel::testing
