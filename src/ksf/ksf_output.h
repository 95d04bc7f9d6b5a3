// The stream that scene files are written to: a plain file, a gzip file or standard output.
// Every write counts its bytes; a failed write is logged and remembered, so that the call
// that owns the stream can fail however much was written after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kivrel {

class KsfOutput {
 public:
  // Opens the named destination; false after the stated error. A name beginning with "|"
  // is refused: scene text is never handed to a shell.
  bool open(const char* filename);
  // Flushes and closes; false, after the stated error, when either fails.
  bool close();
  ~KsfOutput();

  void puts(std::string_view text);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Hands what was written so far to the file, so that a node block reaches it whole.
  void flushBlock();

  uint64_t bytesWritten() const { return bytes_written_; }
  bool failed() const { return failed_; }
  const std::string& name() const { return name_; }

 private:
  void writeError();

  std::FILE* file_ = nullptr;
  void* gz_ = nullptr;
  bool is_stdout_ = false;
  bool failed_ = false;
  uint64_t bytes_written_ = 0;
  std::string name_;
  std::string format_;  // the formatting buffer of printf
};

}  // namespace kivrel
