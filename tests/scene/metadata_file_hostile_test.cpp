// Files that are cut short, binary or enormous: each gives a clear result and no crash or
// hang (run under AddressSanitizer in CI).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "core/finishes_within.h"
#include "metadata_fixture.h"

namespace kivrel {
namespace {

using testing::MetaDataFileTest;

int IntOf(const char* name) {
  int i = -12345;
  KiMetaDataGetInt(MetaDataFileTest::Entry("mtd_shader"), nullptr, name, &i);
  return i;
}

template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

size_t SyntaxErrors() {
  size_t n = 0;
  for (const auto& w : MetaDataFileTest::LoaderWarnings()) n += w.find("syntax error") != std::string::npos;
  return n;
}

TEST_F(MetaDataFileTest, EveryTruncationFailsWithAMessageOrLoadsWhatItHolds) {
  const std::string full =
      "# metadata\n[node mtd_shader]\ndesc STRING \"a \\\"quoted\\\" text\" \" more\"\n[attr Kd]\n"
      "softmax INT 0x10\nmin FLOAT -1.5e-3\nc RGB 1 .5 0.25\n[attr node]\nuv POINT2 1 2\nb BOOL off\n";
  ASSERT_TRUE(Load(full));
  for (size_t cut = 0; cut < full.size(); ++cut) {
    Forget();
    const bool loaded = Load(full.substr(0, cut));
    // The file has no header errors, so a failure always says why, and a success says nothing.
    EXPECT_EQ(SyntaxErrors(), loaded ? 0u : 1u) << "cut at " << cut;
  }
}

TEST_F(MetaDataFileTest, BinaryBytesAreUnknownTokens) {
  const struct {
    std::string text;
    unsigned line;
  } kCases[] = {
      {Bytes("[node mtd_shader]\nx INT 1\n\0 y INT 2\n"), 3},
      {"[node mtd_shader]\nx INT 1\n\xff\xfe y INT 2\n", 3},
      {"[node mtd_shader]\nx INT 1\nname\xc3\xa9 INT 2\n", 3},  // the byte ends the name
      {"[node mtd_shader]\nx INT 1\n\x01\n", 3},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_FALSE(Load(c.text));
    EXPECT_EQ(IntOf("x"), 1);
    ASSERT_EQ(LoaderWarnings().size(), 1u);
    EXPECT_NE(
        LoaderWarnings()[0].find(":" + std::to_string(c.line) + ") syntax error, unexpected $undefined"),
        std::string::npos)
        << LoaderWarnings()[0];
  }
  // An endless stream of NUL bytes stops at the first one.
  EXPECT_FALSE(KiMetaDataLoadFile("/dev/zero"));
  // A FIFO would wait for a writer for ever: it is refused before it is opened.
  const std::string fifo = dir_ + "/fifo.mtd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Forget();
  bool loaded = true;
  testing::FinishesWithin(std::chrono::seconds(20), "loading a FIFO",
                          [&] { loaded = KiMetaDataLoadFile(fifo.c_str()); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(Errors("[metadata] " + fifo + " is not a regular file"), 1);
  unlink(fifo.c_str());
}

TEST_F(MetaDataFileTest, RandomBytesNeverCrash) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  const char kGrammar[] = "[]\"#\\\n .-+0x1eE attr node INT STRING BOOL FLOAT POINT yes";
  for (int file = 0; file < 300; ++file) {
    std::string text;
    const size_t length = 1 + (state >> 40) % 2048;
    for (size_t i = 0; i < length; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const unsigned r = unsigned(state >> 33);
      // Half grammar characters, half any byte, so that the parser gets past the first token.
      text += (r & 1) ? kGrammar[(r >> 1) % (sizeof kGrammar - 1)] : char(r >> 8);
    }
    Forget();
    Load(text);
  }
}

TEST_F(MetaDataFileTest, HugeTokensAreReadWhole) {
  const std::string big(3 << 20, 'w');  // several input blocks
  // A huge name is too long and then lacks its type.
  EXPECT_FALSE(Load("[node mtd_shader]\n" + big));
  EXPECT_EQ(LoaderWarnings(), (std::vector<std::string>{At(2, "Metadata name is too long"),
                                                        At(2, "syntax error, unexpected end of file")}));
  // A huge string is stored whole.
  EXPECT_TRUE(Load("[node mtd_shader]\ns STRING \"" + big + "\" \"!\"\n"));
  const char* s = nullptr;
  ASSERT_TRUE(KiMetaDataGetStr(Shader(), nullptr, "s", &s));
  EXPECT_EQ(std::string(s), big + "!");
  // A huge comment without its newline is an unknown token.
  Forget();
  EXPECT_FALSE(Load("[node mtd_shader]\n#" + big));
  EXPECT_EQ(LoaderWarnings(),
            std::vector<std::string>{At(2, "syntax error, unexpected $undefined, expecting end of file")});
  // Long numbers saturate as the C library's conversions do.
  EXPECT_TRUE(Load("[node mtd_shader]\ni INT " + std::string(100000, '9') + "\nf FLOAT 1." +
                   std::string(100000, '0') + "1\n"));
  EXPECT_EQ(IntOf("i"), -1);
  float f = 0;
  EXPECT_TRUE(KiMetaDataGetFlt(Shader(), nullptr, "f", &f));
  EXPECT_EQ(f, 1.0f);
  // An endless header: every "[" after the first is skipped to an end that never comes.
  Forget();
  EXPECT_FALSE(Load(std::string(1 << 20, '[')));
  EXPECT_EQ(LoaderWarnings().size(), 1u);
}

TEST_F(MetaDataFileTest, ManyItemsInOneStore) {
  std::string text = "[node mtd_shader]\n";
  for (int i = 0; i < 20000; ++i)
    text += "[attr p" + std::to_string(i % 100) + "] m" + std::to_string(i) + " INT 1\n";
  EXPECT_TRUE(Load(text));
  EXPECT_EQ(ItemCount(Shader()), 20000u);
}

}  // namespace
}  // namespace kivrel
