// Large inputs through every kind of source, with the read-ahead thread at work.
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ksf/ksf_files.h"
#include "scene/base_codecs.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

// The reader is expected to report this same number as its line count, so the constant sets both
// the text size and the counts checked below. It must stay large enough for the text to exceed 64
// read buffers, which the first test asserts.
constexpr int kPoints = 1000000;

class StreamTest : public LoggedTest {
 protected:
  // Built on the first call and kept until the program ends, so the tests share one copy and a
  // thread may hold a reference to it.
  static const std::string& Text() {
    static const std::string text = PointText(kPoints);
    return text;
  }
  ScratchDir dir_;
};

// Makes standard input the read end of a pipe that a thread fills, for one reader's life.
class StdinPipe {
 public:
  // The text is captured by reference and has to outlive the object. The old standard input is
  // duplicated before dup2 replaces it, or it could not be restored.
  explicit StdinPipe(const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    // A pipe holds a limited amount, so writing a large text on the calling thread would block
    // before the reader had started.
    writer_ = std::thread([fd = fds[1], &text] {
      // write() may take fewer bytes than offered, so the loop resumes from what was accepted.
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      // The reader sees the end of its input only when the write end is closed.
      close(fd);
    });
  }
  // The join waits until the whole text is written or a write fails, so the input has to be
  // drained first. The dup2 then also drops the pipe's read end.
  ~StdinPipe() {
    writer_.join();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
  std::thread writer_;
};

TEST_F(StreamTest, MillionPointsReadEqualFromEverySource) {
  const std::string plain = dir_.write("points.ksf", Text());
  const std::string crlf = dir_.write("crlf.ksf", WithCrlf(Text()));
  const std::string gzip = dir_.writeGzip("points.ksf.gz", Text());
  // The byte counts are of decompressed data and include carriage returns: the CRLF case has one
  // extra per line, although the text read back equals the plain one.
  const struct {
    std::string name;
    KsfInputKind kind;
    uint32_t lines;
    uint64_t bytes;
  } kCases[] = {
      {plain, KsfInputKind::kFile, kPoints, Text().size()},
      {crlf, KsfInputKind::kFile, kPoints, Text().size() + kPoints},
      {gzip, KsfInputKind::kGzip, kPoints, Text().size()},
      {"|cat " + plain, KsfInputKind::kPipe, kPoints - 1, Text().size()},  // pipes count from -1
      {"-", KsfInputKind::kStdin, kPoints - 1, Text().size()},
  };
  ASSERT_GT(Text().size(), 64 * KsfReader::kBufferSize);
  for (const auto& c : kCases) {
    // Declared ahead of the reader and so destroyed after it: standard input is restored only once
    // the reader is gone.
    std::unique_ptr<StdinPipe> feed;
    if (c.kind == KsfInputKind::kStdin) feed = std::make_unique<StdinPipe>(Text());
    auto reader = KsfReader::Open(c.name.c_str(), KsfOrigin::kHost);
    ASSERT_TRUE(reader) << c.name;
    EXPECT_EQ(reader->kind(), c.kind) << c.name;
    EXPECT_TRUE(ReadAll(*reader) == Text()) << c.name;
    EXPECT_EQ(reader->line(), c.lines) << c.name;
    EXPECT_EQ(reader->bytesRead(), c.bytes) << c.name;
    EXPECT_FALSE(reader->failed()) << c.name;
    EXPECT_TRUE(reader->close()) << c.name;
  }
  EXPECT_EQ(LineCount(), 0u);
}

// Sizes around the buffer length, and every byte value but the carriage return.
TEST_F(StreamTest, FilesOfBufferMultiplesReadWhole) {
  for (size_t size : {size_t(1), KsfReader::kBufferSize - 1, KsfReader::kBufferSize,
                      2 * KsfReader::kBufferSize, 2 * KsfReader::kBufferSize + 1}) {
    std::string bytes(size, 0);
    // As 7 is odd, i * 7 runs through all 256 values in 256 steps. The carriage return, 13, comes
    // up at i = 75 (525 - 512) and is replaced by 0.
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7) % 256 == '\r' ? 0 : (i * 7) % 256);
    for (bool gz : {false, true}) {
      const std::string path = gz ? dir_.writeGzip("b.gz", bytes) : dir_.write("b", bytes);
      auto reader = KsfReader::Open(path.c_str(), KsfOrigin::kHost);
      ASSERT_TRUE(reader);
      std::string read;
      // The result stays an int until it is compared, so that kEnd is not confused with a data
      // byte such as 0 or 255.
      for (int c; (c = reader->get()) != KsfReader::kEnd;) read.push_back(char(c));
      EXPECT_TRUE(read == bytes) << size << (gz ? " gzip" : " plain");
      EXPECT_TRUE(reader->close());
    }
  }
}

TEST_F(StreamTest, TruncatedGzipFails) {
  const std::string whole = dir_.writeGzip("whole.gz", Text());
  const auto size = std::filesystem::file_size(whole);
  // A gzip trailer is a 4-byte checksum and a 4-byte length. Cutting 4 bytes leaves the compressed
  // data whole, which is why the size check below allows the full text.
  for (auto cut : {size / 2, size - 4}) {  // inside the data, inside the trailer
    const std::string path = dir_.path("cut.gz");
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, cut);
    // Both cuts use the same path and so the same message; the count of one must not include the
    // previous round.
    Forget();
    auto reader = KsfReader::Open(path.c_str(), KsfOrigin::kHost);
    ASSERT_TRUE(reader);
    const std::string read = ReadAll(*reader);
    EXPECT_LT(read.size(), Text().size() + 1) << cut;
    EXPECT_TRUE(reader->failed()) << cut;
    EXPECT_FALSE(reader->close()) << cut;
    EXPECT_EQ(Errors("[ksf] " + path + ": unexpected end of file"), 1) << cut;
  }
}

TEST_F(StreamTest, Base85BlocksDecodeStraightFromTheBuffers) {
  std::vector<float> values(kPoints);
  // Runs from -7 to 499992.5 in steps of 0.5, which a float holds exactly.
  for (int i = 0; i < kPoints; ++i) values[size_t(i)] = float(i) * 0.5f - 7.0f;
  Base85Encoder encoder(values.data(), values.size() * sizeof(float));
  std::string text = "head ";
  int newlines = 0;
  for (const char* chunk; (chunk = encoder.nextChunk());) {
    text += chunk;
    text += "\r\n";
    // Each chunk ends one line, so this is the line count expected at the end.
    ++newlines;
  }
  text += "tail";
  auto reader = KsfReader::Open(dir_.write("b85.ksf", text).c_str(), KsfOrigin::kHost);
  ASSERT_TRUE(reader);
  std::string head;
  reader->takeWhile([](int c) { return c != ' '; }, &head);
  // takeWhile stops in front of the space; it is consumed here so that decoding starts at the
  // first chunk.
  reader->get();
  std::vector<float> decoded(values.size());
  Base85Decoder decoder(decoded.data(), decoded.size() * sizeof(float));
  EXPECT_TRUE(reader->decodeBase85(&decoder));
  EXPECT_TRUE(decoded == values);
  // Skips what line end is left after the last chunk. Only '\n' is accepted, so a carriage return
  // coming through would end up in the tail.
  reader->takeWhile([](int c) { return c == '\n'; });
  std::string tail;
  reader->takeWhile([](int) { return true; }, &tail);
  EXPECT_EQ(head + "|" + tail, "head|tail");
  EXPECT_EQ(reader->line(), uint32_t(newlines));
}

}  // namespace
}  // namespace kivrel::testing
