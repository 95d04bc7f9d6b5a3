// Where the bytes of a scene file come from: a plain or gzip-compressed file, standard input,
// or the output of a command line that the host names. A source reads; the reader above it
// buffers, and reports the source's error text when the parser reaches it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kivrel {

class KsfSource {
 public:
  virtual ~KsfSource() = default;
  KsfSource() = default;
  KsfSource(const KsfSource&) = delete;
  KsfSource& operator=(const KsfSource&) = delete;

  // Reads up to n bytes: the count, 0 at a clean end of the input, or -1 when reading failed,
  // the input ended badly (a damaged gzip stream, a command that failed) or a stop signal
  // came first; error() or stopped() then tells why. Called from one thread at a time.
  virtual long read(char* dest, size_t n) = 0;
  // Releases the input; false when closing reported a failure. Called once, after reading.
  virtual bool close() = 0;

  const std::string& error() const { return error_; }
  // A stop signal ended the read: the input is not at fault, and nothing is reported.
  bool stopped() const { return stopped_; }

 protected:
  std::string error_;
  bool stopped_ = false;
};

// Null when the file cannot be opened or is a directory (the caller reports). A gzip source
// reads an uncompressed file as it is.
std::unique_ptr<KsfSource> OpenFileSource(const char* path, bool gzip);
// Standard input, which stays open when the source closes.
std::unique_ptr<KsfSource> OpenStdinSource();
// Runs the command line through /bin/sh and reads its standard output; the command shares
// the process's standard input and error output. Null when it cannot be started.
std::unique_ptr<KsfSource> OpenPipeSource(const char* command);

}  // namespace kivrel
