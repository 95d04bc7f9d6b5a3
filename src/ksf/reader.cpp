#include "ksf/reader.h"

#include <cstring>

#include "core/paths.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/base_codecs.h"

namespace kivrel {
namespace {

bool HasGzipExtension(std::string_view name) {
  const size_t dot = name.find_last_of("./\\");
  return dot != std::string_view::npos && name.substr(dot) == ".gz";
}

std::string JoinPath(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

KsfReader::KsfReader(std::string_view text)
    : cur_(text.data()), end_(text.data() + text.size()), ended_(true), kind_(KsfInputKind::kString) {}

KsfReader::KsfReader(std::unique_ptr<KsfSource> source, KsfInputKind kind, std::string name)
    : line_(kind == KsfInputKind::kStdin || kind == KsfInputKind::kPipe ? kNoLine : 0),
      kind_(kind),
      name_(std::move(name)),
      source_(std::move(source)) {}

KsfReader::~KsfReader() {
  close();
  KiFree_func(buffer_);
}

std::unique_ptr<KsfReader> KsfReader::Open(const char* name, KsfOrigin origin) {
  if (!name) return nullptr;
  std::unique_ptr<KsfSource> source;
  KsfInputKind kind = KsfInputKind::kFile;
  if (origin == KsfOrigin::kHost && name[0] == '|') {
    kind = KsfInputKind::kPipe;
    source = OpenPipeSource(name + 1);
    if (!source) KiMsgError("[ksf] can't open pipe %s", name);
  } else if (std::strcmp(name, "-") == 0) {
    kind = KsfInputKind::kStdin;
    source = OpenStdinSource();
  } else {
    if (HasGzipExtension(name)) kind = KsfInputKind::kGzip;
    source = OpenFileSource(name, kind == KsfInputKind::kGzip);
  }
  if (!source) return nullptr;
  std::unique_ptr<KsfReader> reader(new KsfReader(std::move(source), kind, name));
  if (!reader->startReading()) return nullptr;
  return reader;
}

std::unique_ptr<KsfReader> KsfReader::Find(const char* name, KsfOrigin origin, const char* search_path) {
  if (!name) return nullptr;
  const bool once = std::strcmp(name, "-") == 0 || (origin == KsfOrigin::kHost && name[0] == '|');
  if (once) return Open(name, origin);
  // A host may name a FIFO or a device on purpose, as it may name a pipe. A scene may not, nor
  // may the names found for the host's: opening one would wait without end for a writer, or
  // read for ever, out of reach of the abort and the interrupt.
  auto attempt = [&](const std::string& path, bool as_named) -> std::unique_ptr<KsfReader> {
    if (path.size() > kMaxPathLength) return nullptr;
    if (!(as_named && origin == KsfOrigin::kHost) && IsSpecialFile(path.c_str())) {
      KiMsgError("[ksf] %s is not a regular file", path.c_str());
      return nullptr;
    }
    return Open(path.c_str(), KsfOrigin::kScene);
  };
  if (auto reader = attempt(name, true)) return reader;
  if (auto reader = attempt(std::string(name) + ".gz", false)) return reader;
  if (!search_path || !*search_path) return nullptr;
  const std::string dirs = ExpandEnvVars(search_path);
  for (const char* suffix : {"", ".gz"}) {
    std::string dir;
    for (const char* at = dirs.c_str(); int used = NextPath(at, &dir); at += used)
      if (auto reader = attempt(JoinPath(dir, name) + suffix, false)) return reader;
  }
  return nullptr;
}

// Files read ahead on a thread; pipes and standard input deliver as they go, and a thread
// would only wait on them. When no thread can be had, files are read directly.
bool KsfReader::startReading() {
  if (kind_ == KsfInputKind::kFile || kind_ == KsfInputKind::kGzip) {
    ahead_ = KsfReadAhead::Start(source_.get(), kBufferSize);
    if (ahead_) return true;
  }
  buffer_ = static_cast<char*>(KiMalloc_func(kBufferSize, nullptr, 0, nullptr));
  return buffer_ != nullptr;
}

bool KsfReader::refill() {
  last_in_window_ = false;
  if (in_replay_) {
    in_replay_ = false;
    cur_ = saved_cur_;
    end_ = saved_end_;
    if (cur_ != end_) return true;
  }
  if (ended_) return false;
  if (ahead_) return takeChunk(ahead_->next());
  // Pipes and standard input: what one read gives, so that a scene arriving slowly is parsed
  // as it arrives. Files without a thread: whole buffers.
  const bool stream = kind_ == KsfInputKind::kStdin || kind_ == KsfInputKind::kPipe;
  size_t size = 0;
  bool failed = false;
  bool last = false;
  do {
    const long got = source_->read(buffer_ + size, kBufferSize - size);
    last = got <= 0;
    failed = got < 0;
    if (got > 0) size += size_t(got);
  } while (!last && !stream && size < kBufferSize);
  return takeChunk({buffer_, size, last, failed});
}

bool KsfReader::takeChunk(const KsfReadAhead::Chunk& chunk) {
  bytes_read_ += chunk.size;
  cur_ = chunk.data;
  end_ = chunk.data + chunk.size;
  if (chunk.last) {
    ended_ = true;  // the thread has finished; its last chunk stays valid until close
    if (chunk.failed) fail();
  }
  return chunk.size != 0;
}

void KsfReader::fail() {
  failed_ = true;
  if (!source_->stopped()) KiMsgError("[ksf] %s", source_->error().c_str());
}

void KsfReader::unget() {
  if (last_ == kEnd) return;
  if (last_in_window_) {
    --cur_;
    if (last_ == '\n') --line_;
    if (recording_) record_.pop_back();
  } else {
    // The character lies in a window that is gone: put it back as text.
    const char c = char(last_);
    if (recording_) record_.pop_back();
    pushBack(std::string_view(&c, 1));
  }
  last_ = kEnd;
  last_in_window_ = false;
}

void KsfReader::pushBack(std::string_view text) {
  if (text.empty()) return;
  std::string replay(text);
  if (in_replay_) {
    replay.append(cur_, end_);
  } else {
    saved_cur_ = cur_;
    saved_end_ = end_;
  }
  replay_ = std::move(replay);
  in_replay_ = true;
  cur_ = replay_.data();
  end_ = replay_.data() + replay_.size();
  line_ -= uint32_t(std::count(text.begin(), text.end(), '\n'));
  last_ = kEnd;
  last_in_window_ = false;
}

void KsfReader::consume(size_t n) {
  n = std::min(n, size_t(end_ - cur_));
  const std::string_view taken(cur_, n);
  line_ += uint32_t(std::count(taken.begin(), taken.end(), '\n'));
  if (recording_) record_.append(taken);
  cur_ += n;
  last_ = kEnd;
  last_in_window_ = false;
}

bool KsfReader::nextLineOpens(const KsfWordTest& opens_line, bool at_line_start) {
  std::string blanks;
  takeWhile([](int c) { return c == ' ' || c == '\t' || c == '\n'; }, &blanks);
  if (!at_line_start && blanks.find('\n') == std::string::npos) return false;
  // A name is short; a line of digits may be megabytes long, and only its start is looked at.
  constexpr size_t kLongestName = 512;
  std::string word;
  size_t taken = 0;
  takeWhile([&](int c) { return c != ' ' && c != '\t' && c != '\n' && ++taken <= kLongestName; }, &word);
  const bool opens = !word.empty() && opens_line && opens_line(word);
  pushBack(opens ? blanks + word : word);
  return opens;
}

bool KsfReader::decodeBase85(Base85Decoder* decoder, const KsfWordTest& opens_line, bool at_line_start) {
  for (bool first = true;; first = false) {
    if (!decoder->midGroup() && nextLineOpens(opens_line, first && at_line_start)) return false;
    std::string_view text = window();
    if (text.empty()) return false;
    const size_t line_end = text.find('\n');
    if (line_end != std::string_view::npos) text = text.substr(0, line_end);
    if (!text.empty()) {
      uint64_t used = 0;
      const bool more = decoder->decodeChunk(text.data(), text.size(), &used);
      consume(size_t(used));
      if (!more) return true;
      // A decoder that stops short of the text met a character outside the form.
      if (used < text.size()) return false;
    }
    // A group stands on one line: one that a line break cuts is a word half read.
    if (line_end != std::string_view::npos && decoder->midGroup()) return false;
  }
}

void KsfReader::endRecording(bool push_back) {
  recording_ = false;
  if (push_back) {
    record_.push_back(' ');
    pushBack(record_);
  }
  record_.clear();
}

bool KsfReader::close() {
  if (closed_) return close_result_;
  closed_ = true;
  ahead_.reset();
  if (!source_) return close_result_;
  const bool closed = source_->close();
  // A failure already reported while reading is not reported twice.
  if (!closed && !failed_) {
    if (source_->error().empty())
      KiMsgError("[ksf] read error in file %s", name_.c_str());
    else
      KiMsgError("[ksf] %s", source_->error().c_str());
  }
  close_result_ = closed && !failed_;
  return close_result_;
}

}  // namespace kivrel
