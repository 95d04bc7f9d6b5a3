// The stream that scene files are written to: a plain file, a gzip file or standard output.
// Text is gathered in a buffer (compressed first for gzip) and goes to the descriptor through
// interrupted and short writes alike. Every write counts its bytes; a failed write is logged
// and remembered, so that the call that owns the stream can fail however much was written
// after it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kivrel {

class KsfOutput {
 public:
  KsfOutput() = default;
  KsfOutput(const KsfOutput&) = delete;
  KsfOutput& operator=(const KsfOutput&) = delete;
  ~KsfOutput();

  // Opens the named destination; false after the stated error. A name beginning with "|"
  // is refused: scene text is never handed to a shell.
  bool open(const char* filename);
  // Flushes and closes; false, after the stated error, when either fails.
  bool close();

  void puts(std::string_view text);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Hands what was written so far to the file, so that a node block reaches it whole.
  void flushBlock();

  uint64_t bytesWritten() const { return bytes_written_; }
  bool failed() const { return failed_; }
  const std::string& name() const { return name_; }

 private:
  bool openGzip();
  // Send the buffered text, or the given one, on: compressed with the flush mode for gzip,
  // as it is otherwise. False when the file takes no more.
  bool drain(int flush);
  bool send(std::string_view text, int flush);
  bool deflatePiece(std::string_view text, int flush);
  void writeError();

  int fd_ = -1;
  bool is_stdout_ = false;
  bool gzip_ = false;
  z_stream zip_ = {};
  std::unique_ptr<unsigned char[]> zipped_;  // deflate's output on its way to the file
  bool failed_ = false;
  uint64_t bytes_written_ = 0;
  std::string name_;
  std::string buffer_;  // text not yet handed on
  std::string format_;  // the formatting buffer of printf
};

}  // namespace kivrel
