// The base64 and base85 text forms of array bytes: the groups of the format, chunking,
// pieces split anywhere, and hostile text that must never write past the destination.
#include "scene/base_codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kivrel {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Base85(const Bytes& bytes, std::vector<size_t>* chunk_lengths = nullptr) {
  Base85Encoder enc(bytes.data(), bytes.size());
  std::string text;
  for (const char* chunk = enc.nextChunk(); chunk; chunk = enc.nextChunk()) {
    if (chunk_lengths) chunk_lengths->push_back(std::strlen(chunk));
    text += chunk;
  }
  return text;
}

std::string Base64(const Bytes& bytes, std::vector<size_t>* chunk_lengths = nullptr) {
  Base64Encoder enc(bytes.data(), bytes.size());
  std::string text;
  for (const char* chunk = enc.nextChunk(); chunk; chunk = enc.nextChunk()) {
    if (chunk_lengths) chunk_lengths->push_back(std::strlen(chunk));
    text += chunk;
  }
  return text;
}

// Decodes text into size bytes, in pieces of at most piece characters. Guard bytes after the
// destination catch any write past its end.
Bytes DecodeBase85(const std::string& text, size_t size, size_t piece = std::string::npos,
                   bool* more = nullptr) {
  Bytes out(size + 8, 0xAB);
  Base85Decoder dec(out.data(), size);
  bool result = true;
  for (size_t at = 0; at < text.size(); at += piece) {
    uint64_t used = 0;
    const uint64_t length = std::min(piece, text.size() - at);
    result = dec.decodeChunk(text.data() + at, length, &used);
    if (used < length) break;
  }
  for (size_t i = size; i < size + 8; ++i) EXPECT_EQ(out[i], 0xAB) << "written past the end";
  out.resize(dec.decodedSize());
  if (more) *more = result;
  return out;
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(w >> (8 * i)));
  return bytes;
}

TEST(Base85Test, ShortFormsForZeroOneAndRuns) {
  EXPECT_EQ(Base85(Words({0})), "z");
  EXPECT_EQ(Base85(Words({0x3F800000u})), "y");
  EXPECT_EQ(Base85(Words({0, 0, 0})), "!$$$$$$$$$'");  // word 0, count 3 = digits 0 0 0 0 3
  EXPECT_EQ(Base85(Words({0, 0})), "zz");
  const std::string two = Base85(Words({0x01020304u, 0x01020304u}));
  EXPECT_EQ(two.size(), 10u);
  EXPECT_EQ(two.substr(0, 5), two.substr(5));
  // The three bytes of "abc" make a tail, most significant byte first.
  EXPECT_EQ(Base85(Bytes{'a', 'b', 'c'}), "C=Ha");
  EXPECT_EQ(DecodeBase85("C=Ha", 3), (Bytes{'a', 'b', 'c'}));
}

TEST(Base85Test, RoundTripsEveryTailAndSplitAnywhere) {
  Bytes bytes;
  for (int i = 0; i < 41; ++i) bytes.push_back(uint8_t(i * 37 + 11));
  for (size_t size : {1, 2, 3, 4, 5, 7, 12, 13, 41}) {
    const Bytes source(bytes.begin(), bytes.begin() + size);
    const std::string text = Base85(source);
    for (size_t piece : {size_t(1), size_t(2), size_t(3), std::string::npos}) {
      bool more = true;
      EXPECT_EQ(DecodeBase85(text, size, piece, &more), source) << size << " in pieces of " << piece;
      EXPECT_FALSE(more) << "the piece that fills the destination says no more is expected";
    }
  }
  const Bytes runs = Words({7, 7, 7, 7, 0, 0, 0, 0x3F800000u, 0x3F800000u, 0x3F800000u, 9});
  EXPECT_EQ(DecodeBase85(Base85(runs), runs.size(), 4), runs);
}

TEST(Base85Test, BlanksBetweenGroupsAreSkipped) {
  const Bytes source = Words({0x11223344u, 0, 0x55667788u});
  std::string text = Base85(source);
  text.insert(6, "\r\n\t ");
  text.insert(5, "\n");
  EXPECT_EQ(DecodeBase85(text, source.size()), source);
}

TEST(Base85Test, ChunksEndBetweenGroupsAndHoldAtMost500Characters) {
  Bytes distinct;
  for (uint32_t i = 0; i < 250; ++i)
    for (int b = 0; b < 4; ++b) distinct.push_back(uint8_t((i * 2654435761u + 12345u) >> (8 * b)));
  std::vector<size_t> lengths;
  const std::string text = Base85(distinct, &lengths);
  EXPECT_EQ(lengths, (std::vector<size_t>{500, 500, 250}));
  // Three bytes more: the tail group rides in the last chunk.
  distinct.insert(distinct.end(), {1, 2, 3});
  lengths.clear();
  Base85(distinct, &lengths);
  EXPECT_EQ(lengths, (std::vector<size_t>{500, 500, 254}));
}

TEST(Base85Test, HostileTextStopsShortAndNeverWritesPastTheEnd) {
  // A run that claims more words than the destination holds, "z" and "y" with two bytes left,
  // a character outside the form, and digit groups whose value passes 2^32.
  EXPECT_TRUE(DecodeBase85("!$$$$$xxxxx", 8).empty());
  EXPECT_EQ(DecodeBase85("z"
                         "z",
                         6)
                .size(),
            4u);
  EXPECT_EQ(DecodeBase85("yy", 7).size(), 4u);
  EXPECT_EQ(DecodeBase85("z~z", 8).size(), 4u);
  EXPECT_EQ(DecodeBase85("xxxxxxxxxx", 8).size(), 8u);
  EXPECT_EQ(DecodeBase85(std::string(11, '!'), 4).size(), 0u);
  EXPECT_TRUE(DecodeBase85("", 4).empty());
  uint8_t none[1];
  Base85Decoder full(none, 0);
  EXPECT_FALSE(full.decodeChunk("z", 1));
}

TEST(Base64Test, StandardAlphabetWithoutPadding) {
  const struct {
    const char* bytes;
    const char* text;
  } kCases[] = {{"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},    {"foob", "Zm9vYg"},
                {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4"}};
  for (const auto& c : kCases) {
    const Bytes source(c.bytes, c.bytes + std::strlen(c.bytes));
    EXPECT_EQ(Base64(source), c.text);
    Bytes out(source.size());
    Base64Decoder dec(out.data(), out.size());
    EXPECT_FALSE(dec.decodeChunk(c.text));
    EXPECT_EQ(out, source);
  }
}

TEST(Base64Test, ChunksOf192BytesAndRefusedOverflow) {
  Bytes source(512);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7);
  std::vector<size_t> lengths;
  Base64(source, &lengths);
  EXPECT_EQ(lengths, (std::vector<size_t>{256, 256, 171}));

  Bytes out(4 + 8, 0xAB);
  Base64Decoder dec(out.data(), 4);
  EXPECT_TRUE(dec.decodeChunk("Zg"));       // one byte of a final piece
  EXPECT_FALSE(dec.decodeChunk("Zm9vYg"));  // four more would pass the end: refused whole
  EXPECT_EQ(dec.decodedSize(), 1u);
  EXPECT_FALSE(dec.decodeChunk("Zm9v"));  // three more fit exactly
  EXPECT_EQ(dec.decodedSize(), 4u);
  EXPECT_FALSE(dec.decodeChunk("Zg"));  // full
  for (size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAB);
}

}  // namespace
}  // namespace kivrel
