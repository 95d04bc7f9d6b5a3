// The scene reader's characters: byte values, line ends, putting back, the origin rule for
// pipes, finding files and the errors that end an input.
#include <sys/stat.h>

#include "ksf/ksf_files.h"
#include "scene/base_codecs.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

// Checks KsfReader from single characters up to whole inputs: what get, peek, unget and pushBack
// return, how the line count follows them, and how Open and Find choose an input. Readers over
// memory and over files take the same calls, and some tests run both against one expectation.
// KsfOrigin says whether a name came from the host or from a scene, which decides if a leading "|"
// may run a command. A failing command shows in failed(), in the result of close() and in the log.
class ReaderTest : public LoggedTest {
 protected:
  ScratchDir dir_;
};

std::string Drain(KsfReader& reader) {
  std::string out;
  // The value stays an int until it has been compared with kEnd, because a 0xFF byte is an
  // ordinary character here.
  for (int c; (c = reader.get()) != KsfReader::kEnd;) out.push_back(char(c));
  return out;
}

TEST_F(ReaderTest, EveryByteButCarriageReturnIsACharacter) {
  // The lengths are explicit because the text holds a zero byte; eight bytes go in and seven
  // characters come out, the carriage return being dropped.
  const std::string text("a\xFF\x00\xFE\r\nb\xFF", 8);
  const std::string expected("a\xFF\x00\xFE\nb\xFF", 7);
  KsfReader memory(text);
  EXPECT_EQ(Drain(memory), expected);
  auto file = KsfReader::Open(dir_.write("ff.ksf", text).c_str(), KsfOrigin::kHost);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get(), 'a');
  EXPECT_EQ(file->get(), 0xFF);
  EXPECT_EQ(Drain(*file), expected.substr(2));
  // bytesRead counts the raw input, so it gives 8, with the carriage return included.
  EXPECT_EQ(file->bytesRead(), text.size());
  EXPECT_TRUE(file->close());
}

TEST_F(ReaderTest, EmptyInputsEndAtOnce) {
  auto file = KsfReader::Open(dir_.write("empty.ksf", "").c_str(), KsfOrigin::kHost);
  auto gzip = KsfReader::Open(dir_.writeGzip("empty.ksf.gz", "").c_str(), KsfOrigin::kHost);
  // The braces matter: with parentheses this line would declare a function.
  KsfReader memory{std::string_view()};
  for (KsfReader* reader : {file.get(), gzip.get(), &memory}) {
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->peek(), KsfReader::kEnd);
    EXPECT_EQ(reader->get(), KsfReader::kEnd);
    EXPECT_TRUE(reader->window().empty());
    EXPECT_EQ(reader->line(), 0u);
    EXPECT_EQ(reader->bytesRead(), 0u);
    EXPECT_FALSE(reader->failed());
    EXPECT_TRUE(reader->close());
  }
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(ReaderTest, LinesCountNewlinesTakenAndPutBack) {
  KsfReader reader("a\r\nb\n\nc");
  EXPECT_EQ(reader.get(), 'a');
  // The "\r\n" arrives as one newline, and putting it back takes the line count from 1 to 0 again.
  EXPECT_EQ(reader.get(), '\n');
  EXPECT_EQ(reader.line(), 1u);
  reader.unget();
  EXPECT_EQ(reader.line(), 0u);
  EXPECT_EQ(reader.get(), '\n');
  // Stops in front of the 'c' after two more newlines, which makes 1 + 2 = 3.
  reader.takeWhile([](int c) { return c != 'c'; });
  EXPECT_EQ(reader.line(), 3u);
  // Two newlines return to the input, so the count falls from 3 to 1 and reaches 3 again once they
  // are read.
  reader.pushBack("x\ny\n");
  EXPECT_EQ(reader.line(), 1u);
  EXPECT_EQ(Drain(reader), "x\ny\nc");
  EXPECT_EQ(reader.line(), 3u);
}

TEST_F(ReaderTest, PuttingBackNeverRepeatsTheEnd) {
  KsfReader reader("\\");
  EXPECT_EQ(reader.get(), '\\');
  EXPECT_EQ(reader.get(), KsfReader::kEnd);
  // After the end there is nothing to put back; otherwise the backslash would be read a second
  // time.
  reader.unget();
  EXPECT_EQ(reader.get(), KsfReader::kEnd);
  reader.unget();
  reader.unget();
  EXPECT_TRUE(reader.atEnd());
}

TEST_F(ReaderTest, UngetAfterPutBackTextRunsOut) {
  KsfReader reader("bc");
  reader.pushBack("a");
  EXPECT_EQ(reader.get(), 'a');
  EXPECT_EQ(reader.peek(), 'b');  // leaves the put-back text behind
  // The 'a' must come back in front of the 'b', although one came from put-back text and the other
  // from the input.
  reader.unget();
  EXPECT_EQ(Drain(reader), "abc");
}

TEST_F(ReaderTest, RecordedTokenGoesBackInFrontOfTheInput) {
  KsfReader reader("12.5 next");
  reader.startRecording();
  reader.takeWhile(IsNumberChar);
  reader.get();
  EXPECT_EQ(reader.recorded(), "12.5 ");
  reader.unget();  // after a run and a blank: puts back the blank alone
  EXPECT_EQ(reader.recorded(), "12.5");
  // The token goes back with a blank of its own. The blank put back earlier is still in the input,
  // so "12.5  next" has two.
  reader.endRecording(true);
  EXPECT_EQ(reader.recorded(), "");
  EXPECT_EQ(Drain(reader), "12.5  next");
  KsfReader runs("ab");
  runs.get();
  runs.takeWhile([](int c) { return c == 'b'; });
  runs.unget();  // nothing to put back after a run
  EXPECT_TRUE(runs.atEnd());
}

TEST_F(ReaderTest, SceneNamesNeverRunCommands) {
  const std::string marker = dir_.path("ran");
  // The file that touch creates is the proof that the command ran.
  const std::string command = "|touch " + marker;
  EXPECT_FALSE(KsfReader::Open(command.c_str(), KsfOrigin::kScene));
  EXPECT_FALSE(KsfReader::Find(command.c_str(), KsfOrigin::kScene, dir_.dir().c_str()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same name from the host runs, once.
  auto reader = KsfReader::Open(command.c_str(), KsfOrigin::kHost);
  ASSERT_TRUE(reader);
  // The command is a process of its own, so the marker is looked for after its output has ended
  // and the reader is closed.
  EXPECT_TRUE(reader->atEnd());
  EXPECT_TRUE(reader->close());
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ReaderTest, FailingCommandsFailTheRead) {
  const struct {
    const char* name;
    const char* error;
  } kCases[] = {
      {"|echo partial; exit 3", "[ksf] command echo partial; exit 3 failed with exit status 3"},
      {"|kill -9 $$", "[ksf] command kill -9 $$ ended by signal 9"},
  };
  for (const auto& c : kCases) {
    Forget();
    auto reader = KsfReader::Open(c.name, KsfOrigin::kHost);
    ASSERT_TRUE(reader) << c.name;
    Drain(*reader);
    EXPECT_TRUE(reader->failed()) << c.name;
    EXPECT_FALSE(reader->close()) << c.name;
    EXPECT_EQ(Errors(c.error), 1) << c.name;
    // The failure is logged once, although both the read and the close report it.
    EXPECT_EQ(LineCount(), 1u) << c.name;
  }
}

TEST_F(ReaderTest, CommandClosedBeforeItsEndIsNoFailure) {
  auto reader = KsfReader::Open("|yes", KsfOrigin::kHost);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->get(), 'y');
  // yes would write for ever; the end that closing brings upon it must not count as a failed
  // command.
  EXPECT_TRUE(reader->close());
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(ReaderTest, FindTriesGzipAndTheSearchPath) {
  dir_.writeGzip("only.ksf.gz", "gz");
  std::filesystem::create_directory(dir_.path("sub"));
  dir_.write("sub/found.ksf", "sub");
  dir_.writeGzip("sub/packed.ksf.gz", "packed");
  // A directory with the name of a scene file: Find must pass over it and go on to the file in
  // sub.
  mkdir(dir_.path("dir.ksf").c_str(), 0755);
  dir_.write("sub/dir.ksf", "not the directory");
  setenv("KSF_TEST_DIR", dir_.path("sub").c_str(), 1);
  const std::string only = dir_.path("only.ksf"), dir = dir_.path("dir.ksf");
  const struct {
    std::string name;
    const char* expected;
  } kCases[] = {
      {only, "gz"},
      {"found.ksf", "sub"},
      {"packed.ksf", "packed"},
      {"dir.ksf", "not the directory"},
  };
  // The entries are a missing directory, one with a trailing slash and one taken from an
  // environment variable.
  const std::string path = "/nonexistent:" + dir_.dir() + "/:[KSF_TEST_DIR]";
  ASSERT_EQ(chdir(dir_.dir().c_str()), 0);
  for (const auto& c : kCases) {
    auto reader = KsfReader::Find(c.name.c_str(), KsfOrigin::kScene, path.c_str());
    ASSERT_TRUE(reader) << c.name;
    EXPECT_EQ(Drain(*reader), c.expected) << c.name;
  }
  EXPECT_FALSE(KsfReader::Find("missing.ksf", KsfOrigin::kHost, path.c_str()));
  EXPECT_FALSE(KsfReader::Find(std::string(2000, 'a').c_str(), KsfOrigin::kHost, path.c_str()));
  // The working directory and the environment belong to the whole process, so both are put back
  // for later tests.
  ASSERT_EQ(chdir("/"), 0);
  unsetenv("KSF_TEST_DIR");
}

TEST_F(ReaderTest, DamagedBase85StopsWithoutHanging) {
  KsfReader reader("zz~zz rest");
  float values[4];
  Base85Decoder decoder(values, sizeof values);
  EXPECT_FALSE(reader.decodeBase85(&decoder));
  // Sixteen bytes were wanted; the false result and the smaller size tell the caller that the
  // array is incomplete.
  EXPECT_LT(decoder.decodedSize(), sizeof values);
}

}  // namespace
}  // namespace kivrel::testing
