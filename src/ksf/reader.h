// The character source of the scene file reader: a file (plain, or gzip by its ".gz"
// extension), standard input ("-"), the output of a command line that the host names
// ("|command"), or text in memory.
//
// Characters come out as 0 to 255, and kEnd after the last one: the end is known by length,
// so every byte value is an ordinary character. Carriage returns are dropped, so CRLF text
// reads as LF text. The reader counts the newlines it hands out; text that is put back takes
// its newlines with it. Files are read ahead on a thread of their own in 256 KiB blocks;
// pipes and standard input are read as their data arrives.
//
// A read error, a damaged gzip stream or a command that fails ends the input: the error is
// logged as "[ksf] ..." when the parser reaches that point, failed() becomes true and every
// later read gives kEnd.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ksf/read_ahead.h"
#include "ksf/source.h"

namespace kivrel {

class Base85Decoder;

// A test of the first word of a line.
using KsfWordTest = std::function<bool(std::string_view word)>;

// Who named the input. Only a name that the host passes may run a command: names from scene
// text (an include, a procedural's library, a search path) are always files.
enum class KsfOrigin : uint8_t { kHost, kScene };

enum class KsfInputKind : uint8_t { kString, kFile, kGzip, kStdin, kPipe };

class KsfReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr size_t kBufferSize = size_t(256) << 10;
  // The line counter of standard input and pipes starts here, so their first line is 0 + 1.
  static constexpr uint32_t kNoLine = 0xFFFFFFFF;

  // Opens exactly this name: "-" is standard input, "|command" a pipe when the host gave it,
  // a name ending in ".gz" a gzip file, anything else a plain file. Null when nothing opens;
  // only a pipe that cannot start is logged ("[ksf] can't open pipe %s"), the rest is left to
  // the caller. Also null, after the allocator's message, when the buffers cannot be had.
  static std::unique_ptr<KsfReader> Open(const char* name, KsfOrigin origin);
  // Finds a scene file: the name, the name + ".gz", then each directory of the ':'-separated
  // search path (its [VARIABLES] expanded) + "/" + name, then each with name + ".gz". A pipe
  // and "-" are tried once, as given. Candidates longer than kMaxPathLength are skipped.
  static std::unique_ptr<KsfReader> Find(const char* name, KsfOrigin origin, const char* search_path);

  // Reads text in memory, which must outlive the reader. Lines count from 0.
  explicit KsfReader(std::string_view text);
  ~KsfReader();
  KsfReader(const KsfReader&) = delete;
  KsfReader& operator=(const KsfReader&) = delete;

  // The next character without taking it; kEnd at the end.
  int peek() {
    for (;;) {
      if (cur_ == end_ && !refill()) return kEnd;
      if (*cur_ != '\r') return static_cast<unsigned char>(*cur_);
      ++cur_;
    }
  }
  // Takes the next character; kEnd at the end.
  int get() {
    const int c = peek();
    if (c == kEnd) {
      last_ = kEnd;
      return c;
    }
    ++cur_;
    last_ = c;
    last_in_window_ = true;
    if (c == '\n') ++line_;
    if (recording_) [[unlikely]]
      record_.push_back(char(c));
    return c;
  }
  // Puts back the character that the last get() returned, once. The end is never put back.
  void unget();
  // Places text in front of the unread input; the next reads return it first.
  void pushBack(std::string_view text);

  // Takes the run of characters for which pred holds, appending them to out (when given);
  // stops in front of the first other character or at the end. Returns the run's length.
  // Works on whole buffers: one call, not one per character.
  template <class Pred>
  size_t takeWhile(Pred pred, std::string* out = nullptr);

  // The unread bytes as they stand in the buffer, refilled when none is left; empty at the
  // end. Raw: carriage returns are still there. consume(n) takes n of them (newlines counted).
  std::string_view window() {
    if (cur_ == end_ && !refill()) return {};
    return {cur_, size_t(end_ - cur_)};
  }
  void consume(size_t n);

  // Feeds the input to the decoder straight from the buffers until it has its bytes, the
  // input ends or the decoder meets a character that is not base85. A block is read a line at
  // a time: it also ends in front of a line whose first word passes `opens_line` (a parameter
  // of the node, say, after a block cut short), and at a line break that cuts a group, so that
  // the lines after a damaged block are never taken for its digits. True when it is full.
  // `at_line_start` tells that the text before the block ended with the line break that the
  // token reader takes after a word.
  bool decodeBase85(Base85Decoder* decoder, const KsfWordTest& opens_line = {}, bool at_line_start = false);

  // Takes the blanks in front of the next word. When they hold a line break (or the input
  // stands at a line's start) and the word that begins the line passes the test (an empty
  // test passes nothing), puts the blanks back too and returns true, so that the input
  // stands where it stood; the word itself is always put back.
  bool nextLineOpens(const KsfWordTest& opens_line, bool at_line_start = false);

  // While recording, every character taken is kept; ending it with push_back puts the
  // recorded text and one blank back in front of the input.
  void startRecording() {
    record_.clear();
    recording_ = true;
  }
  std::string_view recorded() const { return record_; }
  void endRecording(bool push_back);

  bool atEnd() { return peek() == kEnd; }
  bool failed() const { return failed_; }
  uint32_t line() const { return line_; }
  void setLine(uint32_t line) { line_ = line; }
  // Bytes taken from the input (after decompression; carriage returns included).
  uint64_t bytesRead() const { return bytes_read_; }
  const std::string& name() const { return name_; }
  KsfInputKind kind() const { return kind_; }

  // Ends the input: stops the read-ahead thread and closes the source. False when reading
  // failed, or closing reports a failure (a command that exited with an error, say), which
  // is then logged. Later calls return the same.
  bool close();

 private:
  KsfReader(std::unique_ptr<KsfSource> source, KsfInputKind kind, std::string name);
  bool startReading();
  bool refill();
  bool takeChunk(const KsfReadAhead::Chunk& chunk);
  void fail();

  // The window being read: the buffer, or text put back in front of it.
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  uint32_t line_ = 0;
  int last_ = kEnd;
  bool last_in_window_ = false;
  bool recording_ = false;
  bool in_replay_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool close_result_ = true;
  KsfInputKind kind_;
  uint64_t bytes_read_ = 0;
  const char* saved_cur_ = nullptr;  // the buffer's window while put-back text is read
  const char* saved_end_ = nullptr;
  std::string replay_;
  std::string record_;
  std::string name_;
  std::unique_ptr<KsfSource> source_;
  std::unique_ptr<KsfReadAhead> ahead_;
  char* buffer_ = nullptr;  // for direct reads
};

template <class Pred>
size_t KsfReader::takeWhile(Pred pred, std::string* out) {
  size_t total = 0;
  last_ = kEnd;  // a run is not put back by unget()
  last_in_window_ = false;
  const bool takes_newlines = pred('\n');  // a run of digits needs no count
  while (cur_ != end_ || refill()) {
    const char* run = cur_;
    while (cur_ != end_ && *cur_ != '\r' && pred(static_cast<unsigned char>(*cur_))) ++cur_;
    const std::string_view taken(run, size_t(cur_ - run));
    if (takes_newlines) line_ += uint32_t(std::count(taken.begin(), taken.end(), '\n'));
    if (out) out->append(taken);
    if (recording_) record_.append(taken);
    total += taken.size();
    if (cur_ == end_) continue;
    if (*cur_ != '\r') break;
    ++cur_;
  }
  return total;
}

}  // namespace kivrel
