// What the texture system may open and what it reads ahead: the checks of texture files, made
// once for each file until the host says files changed, the reading of untiled files whole at
// their first lookup, and the making of their coarser levels once their lookups reach them.
#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/crash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/threads.h"
#include "ki/msg.h"
#include "trace/png_check.h"
#include "trace/texture_formats.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

using OIIO::ImageCache;

// A file that the texture system may not open: the file it would find for the name, and why.
struct Refused {
  std::string path, why;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mode == b.st_mode;
}

void NoteChangedFile(const void* name);

// The reader of a TIFF or OpenEXR file: the file as it was checked, or nothing. A
// file rewritten in place while the render reads it would otherwise give the cache pixels of
// both images and no error; every read is therefore followed by a look at the file, and once
// the file differs from the one checked, reads give nothing, the reader fails and the lookup
// reports the file once. A file published by a rename is still read from the one that was
// open. The file is opened at the first read and again after the cache closes it, and must
// then be the same file still.
class WatchedFile final : public OIIO::Filesystem::IOProxy {
 public:
  WatchedFile(const std::string& path, const struct stat& seen, const void* name)
      : IOProxy(path, Read), seen_(seen), name_(name) {}
  ~WatchedFile() override { close(); }
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;

  const char* proxytype() const override { return "watched file"; }
  void close() override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += int64_t(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (changed_ || (fd_ < 0 && !reopen())) return 0;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, size - done, offset + int64_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    return stillTheSame() ? done : 0;
  }
  size_t size() const override { return size_t(seen_.st_size); }
  // The file has been checked again since, and what the cache reads of it is to come from the
  // file as it is now: a reader that the cache still holds reads nothing more.
  void retire() {
    const std::lock_guard<std::mutex> hold(lock_);
    changed_ = true;
  }

 private:
  bool reopen() {
    fd_ = ::open(filename().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return fd_ >= 0 && stillTheSame();
  }
  // Whether the open file is the one checked, unchanged; the change is noted once.
  bool stillTheSame() {
    struct stat now;
    if (::fstat(fd_, &now) == 0 && SameFile(now, seen_)) return true;
    changed_ = true;
    NoteChangedFile(name_);
    return false;
  }

  const struct stat seen_;
  const void* const name_;
  std::mutex lock_;
  int fd_ = -1;
  bool changed_ = false;
};

// What the cache reads a file through. For a TIFF or OpenEXR file, the watched file. For the
// other formats, the file's bytes as they were checked: read again from the file, they may have
// changed since, and the PNG library prints its own lines on the standard error stream for a
// file that fails under it. Their readers decode the whole image into memory anyway, so the
// bytes cost no more than the reader holds.
struct Snapshot {
  std::string bytes;
  std::unique_ptr<OIIO::Filesystem::IOProxy> reader;
  WatchedFile* watched = nullptr;  // the reader, when it is the watched file
};

// What a file's checks found, and in which generation they were made and the file was read
// ahead; the lock keeps the threads that want the file asleep while one checks or reads it.
struct FileState {
  std::mutex lock;
  uint64_t checked = 0, preloaded = 0;
  TextureLevels levels;
  Refused refused;  // empty when the file may be opened
  TextureFormat format = TextureFormat::kUnknown;
  std::unique_ptr<Snapshot> snapshot;
  // The file that the answer is for, as it stood: one that has not changed since keeps its
  // answer in a later generation without being read again.
  std::string path;
  struct stat seen {};
};

// What the checks of texture files rest on: the cache's search path, and a count that grows
// whenever the answers kept so far may be wrong.
struct FileCheckState {
  std::mutex lock;
  std::vector<std::string> search_dirs;
  std::unordered_set<std::string> reported;  // since the last change, by path
  std::unordered_set<const void*> failed;    // names whose failed reads were told since then
  std::unordered_set<const void*> changed;   // names whose files changed while they were read
  std::unordered_map<const void*, std::unique_ptr<FileState>> files;
  // Bytes that a reader the cache opened before the file changed may still read from, until
  // the cache drops every file.
  std::vector<std::unique_ptr<Snapshot>> retired;
  std::atomic<uint64_t> generation{1};
};

FileCheckState& TheFileChecks() {
  static FileCheckState* const state = new FileCheckState;  // outlives the threads that ask
  return *state;
}

void NoteChangedFile(const void* name) {
  FileCheckState& state = TheFileChecks();
  std::lock_guard<std::mutex> hold(state.lock);
  state.changed.insert(name);
}

FileState& FileStateOf(KtString name) {
  FileCheckState& state = TheFileChecks();
  std::lock_guard<std::mutex> hold(state.lock);
  std::unique_ptr<FileState>& file = state.files[name.handle()];
  if (!file) file = std::make_unique<FileState>();
  return *file;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The file that the texture system opens for the name: the name itself when it is absolute or
// is there, else the first directory of the search path that holds it.
std::string TexturePath(const std::string& name, FileCheckState& state) {
  if (name.empty() || name[0] == '/' || Exists(name)) return name;
  std::lock_guard<std::mutex> hold(state.lock);
  for (const std::string& dir : state.search_dirs) {
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    if (Exists(path)) return path;
  }
  return name;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes from the start of the file into bytes; false on a read error or a stop,
// which a large file may otherwise keep waiting.
bool ReadStart(int fd, uint64_t n, std::string& bytes) {
  constexpr uint64_t kBlock = 1 << 20;
  bytes.resize(n);
  uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, bytes.data() + done, std::min(n - done, kBlock));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || RenderStopping()) return false;
    if (got == 0) break;
    done += uint64_t(got);
  }
  bytes.resize(done);
  return true;
}

// What a check found: why the file is refused, its format and what the cache reads it through.
struct Check {
  std::string why;
  TextureFormat format = TextureFormat::kUnknown;
  std::unique_ptr<Snapshot> snapshot;
  struct stat seen {};
  bool finished = true;  // false when a stop, a read error or a lack of descriptors cut it short
};

// The formats whose files may be tiled, and larger than what a render reads of them: read
// through the watched file. The readers of the others decode the whole image, and some of them
// read from no proxy but bytes in memory.
bool ReadThroughWatch(TextureFormat format) {
  return format == TextureFormat::kTiff || format == TextureFormat::kOpenExr;
}

// Why the regular file open at fd is refused; fills in its format and, but for a TIFF or
// OpenEXR file, its bytes.
std::string WhyRefused(int fd, const std::string& path, Check& check) {
  if (!S_ISREG(check.seen.st_mode)) return "not a regular file";
  const uint64_t size = uint64_t(check.seen.st_size);
  std::string head;
  if (!ReadStart(fd, std::min<uint64_t>(size, kTextureHeadBytes), head)) {
    check.finished = false;
    return {};
  }
  check.format = IdentifyTexture(head, path);
  if (check.format == TextureFormat::kUnknown) return NotATextureFormat();
  if (check.format != TextureFormat::kPng) {
    std::string why = TextureHeaderDamage(check.format, fd, head, size);
    if (!why.empty() || ReadThroughWatch(check.format)) return why;
  }
  auto snapshot = std::make_unique<Snapshot>();
  snapshot->bytes = std::move(head);
  std::string rest;
  if (size > snapshot->bytes.size() && !ReadStart(fd, size - snapshot->bytes.size(), rest)) {
    check.finished = false;
    return {};
  }
  snapshot->bytes += rest;
  snapshot->reader =
      std::make_unique<OIIO::Filesystem::IOMemReader>(snapshot->bytes.data(), snapshot->bytes.size());
  check.snapshot = std::move(snapshot);
  return check.format == TextureFormat::kPng ? PngFileDamage(check.snapshot->bytes) : std::string();
}

// A FIFO, a device or a socket would keep the reader, and every thread waiting for that file,
// for ever. A file of no format that a texture may be is refused, and so is one whose header
// claims more than the file holds: the image library's readers of other formats, and some
// readers of these when the header lies, have crashed or filled the memory. A file that cannot
// be opened is left to the texture system, which says why, except for a process out of file
// descriptors, which the image library would call a file it could not open.
Check CheckFile(const std::string& path) {
  Check check;
  if (IsSpecialFile(path.c_str())) {
    check.why = "not a regular file";
    return check;
  }
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0 && IsOutOfFiles(errno)) {
    check.why = kTooManyOpenFiles;
    check.finished = false;
  } else if (file.fd < 0 || ::fstat(file.fd, &check.seen) != 0)
    ::stat(path.c_str(), &check.seen);
  else
    check.why = WhyRefused(file.fd, path, check);
  return check;
}

// The watched file of a TIFF or OpenEXR file, read as it was checked.
void WatchFile(Check& check, const std::string& path, KtString name) {
  if (check.snapshot || check.format == TextureFormat::kUnknown || !check.why.empty()) return;
  check.snapshot = std::make_unique<Snapshot>();
  auto watched = std::make_unique<WatchedFile>(path, check.seen, name.handle());
  check.snapshot->watched = watched.get();
  check.snapshot->reader = std::move(watched);
}

// Hands the cache the reader of the file's format, and the checked bytes when they were kept;
// the file's earlier entry goes, so that its next lookup opens it anew. Why the reader cannot
// open the file, when it cannot.
std::string GiveToCache(KtString name, const FileState& file) {
  OIIO::TextureSystem* system = TheTextureSystem();
  if (!system || file.format == TextureFormat::kUnknown) return {};
  OIIO::ImageSpec config;
  if (file.snapshot) {
    const void* reader = file.snapshot->reader.get();
    config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &reader);
  }
  ImageCache* cache = system->imagecache();
  if (cache->add_file(TextureName(name), TextureReader(file.format), &config, true)) return {};
  std::string text = OneLogLine(cache->geterror());
  return text.empty() ? "the image library cannot open the file" : text;
}

void Retire(std::unique_ptr<Snapshot> snapshot) {
  if (!snapshot) return;
  if (snapshot->watched) snapshot->watched->retire();
  FileCheckState& state = TheFileChecks();
  std::lock_guard<std::mutex> hold(state.lock);
  state.retired.push_back(std::move(snapshot));
}

// The checks of the file for this generation, made by whichever thread asks first.
const FileState& CheckedFile(KtString name, uint64_t generation) {
  FileState& file = FileStateOf(name);
  std::lock_guard<std::mutex> hold(file.lock);
  if (file.checked != generation) {
    std::string path = TexturePath(name.c_str(), TheFileChecks());
    struct stat now {};
    const bool found = ::stat(path.c_str(), &now) == 0;
    // A file refused once is checked again: what refused it may have been memory that ran out.
    const bool refused = !file.refused.why.empty();
    if (!found || refused || file.checked == 0 || path != file.path || !SameFile(now, file.seen)) {
      Check check = CheckFile(path);
      WatchFile(check, path, name);
      if (!check.finished) {
        file.refused =
            Refused{path, check.why.empty() ? "the render stopped while the file was read" : check.why};
        return file;
      }
      Retire(std::move(file.snapshot));
      file.format = check.format;
      file.snapshot = std::move(check.snapshot);
      if (check.why.empty()) check.why = GiveToCache(name, file);
      file.refused = check.why.empty() ? Refused{} : Refused{path, std::move(check.why)};
      file.path = std::move(path);
      file.seen = check.seen;
    }
    file.checked = generation;
  }
  return file;
}

// Once for each file until the answers are forgotten, whichever thread asks first.
void ReportRefusedFile(const Refused& refused) {
  FileCheckState& state = TheFileChecks();
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    first = state.reported.insert(refused.path).second;
  }
  if (first) KiMsgError("[texturesys] %s (filename = \"%s\")", refused.why.c_str(), refused.path.c_str());
}

// Asked at every lookup by name, so each thread keeps its answers: why the file is refused,
// if it is, whether this thread has had it reported, and the file's coarser levels once it was
// read ahead.
struct ThreadAnswer {
  std::unique_ptr<Refused> refused;
  bool reported = false, counted = false;
  bool settled = false;  // false while the file's check could not finish, which is tried again
  TextureLevels* levels = nullptr;
};

struct ThreadAnswers {
  uint64_t generation = 0;
  std::unordered_map<const void*, ThreadAnswer> known;
};
PerThread<ThreadAnswers> g_answers;

// Null when the thread has no memory for its answers, which the allocator has said.
ThreadAnswer* ThreadAnswerOf(KtString name, uint64_t generation) {
  ThreadAnswers* held = g_answers.get();
  if (!held) {
    LogFailedAllocation(sizeof(ThreadAnswers));
    return nullptr;
  }
  ThreadAnswers& answers = *held;
  if (answers.generation != generation) {
    answers.known.clear();
    answers.generation = generation;
  }
  ThreadAnswer& answer = answers.known.try_emplace(name.handle()).first->second;
  if (!answer.settled) {
    const FileState& file = CheckedFile(name, generation);
    answer.refused = file.refused.why.empty() ? nullptr : std::make_unique<Refused>(file.refused);
    answer.settled = file.checked == generation;
  }
  return &answer;
}

uint64_t Generation() { return TheFileChecks().generation.load(std::memory_order_acquire); }

bool Readable(KtString name, ThreadAnswer* held, bool report) {
  if (!held) return false;
  ThreadAnswer& answer = *held;
  if (!answer.refused) return true;
  if (!answer.counted) {
    FirstTextureFailure(name);  // the refusal is the file's report of its failure
    answer.counted = true;
  }
  // A file whose check a stop cut short is not reported: the render is ending.
  if (report && !answer.reported && !RenderStopping()) {
    ReportRefusedFile(*answer.refused);
    answer.reported = true;
  }
  return false;
}

// The file read ahead in this generation, by whichever thread asks first; its coarser levels
// are then awaited when they are to be made whole.
TextureLevels& PreloadedFile(KtString name, uint64_t generation, bool report) {
  FileState& file = FileStateOf(name);
  std::lock_guard<std::mutex> hold(file.lock);
  if (file.preloaded != generation) {
    const bool coarser = PreloadUntiledTexture(name, report);
    TextureLevels& levels = file.levels;
    std::lock_guard<std::mutex> making(levels.lock);
    levels.name = name;
    levels.handle = coarser ? TextureHandleOf(TextureName(name)) : nullptr;
    levels.state.store(levels.handle ? TextureLevels::kAwaited : TextureLevels::kLeft,
                       std::memory_order_release);
    file.preloaded = generation;
  }
  return file.levels;
}

// How often a thread asks the cache whether a file's lookups have reached its coarser levels:
// every so many of its lookups, which keeps the asking out of the cost of a lookup.
constexpr uint32_t kLookupsBetweenAsks = 16;

}  // namespace

void TextureLevels::MakeWholeWhenUsed() {
  thread_local uint32_t lookups = 0;
  if (++lookups % kLookupsBetweenAsks) return;
  // A thread that finds them being made, or the file being read again, goes on with its lookups.
  std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
  if (!hold.owns_lock() || state.load(std::memory_order_relaxed) != kAwaited || !CoarserLevelsUsed(handle))
    return;
  state.store(kMaking, std::memory_order_release);
  struct Made {
    std::atomic<uint8_t>& state;
    ~Made() { state.store(kWhole, std::memory_order_release); }
  } made{state};
  MakeCoarserLevelsWhole(name);
}

bool TextureFileReadable(KtString name, bool report) {
  return Readable(name, ThreadAnswerOf(name, Generation()), report);
}

bool TextureFileReadyForLookup(KtString name, bool report, TextureLevels** levels) {
  const uint64_t generation = Generation();
  ThreadAnswer* held = ThreadAnswerOf(name, generation);
  if (!Readable(name, held, report)) return false;
  ThreadAnswer& answer = *held;
  if (!answer.levels) answer.levels = &PreloadedFile(name, generation, report);
  answer.levels->await();
  if (levels) *levels = answer.levels;
  return true;
}

namespace {

struct ToldFiles {
  uint64_t generation = 0;
  std::unordered_set<const void*> told;
};
PerThread<ToldFiles> g_told;

}  // namespace

bool FirstTextureFailure(KtString name) {
  // Each thread remembers the files it has seen told, so that the lookups of a file that keeps
  // failing take no lock; a thread without the memory for it asks the shared list.
  ToldFiles* held = g_told.get();
  const uint64_t generation = Generation();
  if (held && held->generation != generation) {
    held->told.clear();
    held->generation = generation;
  }
  if (held && !held->told.insert(name.handle()).second) return false;
  FileCheckState& state = TheFileChecks();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.failed.insert(name.handle()).second;
}

TextureInput OpenTextureInput(KtString name) {
  TextureInput opened;
  const FileState& file = CheckedFile(name, Generation());
  if (!file.refused.why.empty()) return opened;
  OIIO::ImageSpec config;
  if (file.snapshot && !file.snapshot->bytes.empty()) {
    const std::string& bytes = file.snapshot->bytes;
    opened.bytes = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes.data(), bytes.size());
    OIIO::Filesystem::IOProxy* reader = opened.bytes.get();
    config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &reader);
  }
  if (OIIO::ImageInput::Creator make = TextureReader(file.format)) {
    opened.input.reset(make());
    OIIO::ImageSpec spec;
    if (opened.input && !opened.input->open(file.path, spec, config)) opened.input.reset();
  } else {
    opened.input = OIIO::ImageInput::open(file.path);
  }
  return opened;
}

bool TextureFileChanged(KtString name) {
  FileCheckState& state = TheFileChecks();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.changed.count(name.handle()) != 0;
}

void ForgetRetiredTextureBytes() {
  FileCheckState& state = TheFileChecks();
  std::lock_guard<std::mutex> hold(state.lock);
  state.retired.clear();
}

void ForgetTextureFileChecks(const std::string* search_path) {
  FileCheckState& state = TheFileChecks();
  std::unordered_set<const void*> failed;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.reported.clear();
    failed.swap(state.failed);
    state.changed.clear();
    if (search_path) state.search_dirs = OIIO::Filesystem::searchpath_split(*search_path);
  }
  state.generation.fetch_add(1, std::memory_order_acq_rel);
  // The cache keeps what it could not read of a file, for memory as for any other reason,
  // and would fail it again without looking: a file that failed is read anew next time.
  OIIO::TextureSystem* system = TheTextureSystem();
  if (!system) return;
  const ImageLibraryCall inside;
  for (const void* name : failed)
    system->invalidate(OIIO::ustring::from_unique(static_cast<const char*>(name)));
}

}  // namespace kivrel
