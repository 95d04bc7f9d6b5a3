// What the texture system may open and what it reads ahead: the checks of texture files, made
// once for each file until the host says files changed, the reading of untiled files whole at
// their first lookup, and the making of their coarser levels once their lookups reach them.
#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/paths.h"
#include "ki/msg.h"
#include "trace/png_check.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

// A file that the texture system may not open: the file it would find for the name, and why.
struct Refused {
  std::string path, why;
};

// What a file's checks found, and in which generation they were made and the file was read
// ahead; the lock keeps the threads that want the file asleep while one checks or reads it.
struct FileState {
  std::mutex lock;
  uint64_t checked = 0, preloaded = 0;
  TextureLevels levels;
  Refused refused;  // empty when the file may be opened
  // The file that the answer is for, as it stood: one that has not changed since keeps its
  // answer in a later generation without being read again.
  std::string path;
  struct stat seen {};
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mode == b.st_mode;
}

// What the checks of texture files rest on: the cache's search path, and a count that grows
// whenever the answers kept so far may be wrong.
struct FileCheckState {
  std::mutex lock;
  std::vector<std::string> search_dirs;
  std::unordered_set<std::string> reported;  // since the last change
  std::unordered_map<const void*, std::unique_ptr<FileState>> files;
  std::atomic<uint64_t> generation{1};
};

FileCheckState& TheFileChecks() {
  static FileCheckState* const state = new FileCheckState;  // outlives the threads that ask
  return *state;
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

// Whether the file is an OpenEXR file that holds deep data: its version field has the bit of
// parts that are no flat image.
bool DeepExrFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8];
  const bool read = ::read(fd, head, sizeof head) == ssize_t(sizeof head);
  ::close(fd);
  constexpr unsigned char kMagic[4] = {0x76, 0x2f, 0x31, 0x01};
  constexpr unsigned char kNonImageBit = 0x08;  // bit 11 of the little-endian version field
  return read && std::memcmp(head, kMagic, 4) == 0 && (head[5] & kNonImageBit) != 0;
}

// A FIFO, a device or a socket would keep the reader, and every thread waiting for that file,
// for ever; a PNG file cut short or damaged makes the PNG library print its own lines; the
// image library's texture cache reads no deep images, and its opening of one has crashed.
std::string WhyRefused(const std::string& path) {
  if (IsSpecialFile(path.c_str())) return "not a regular file";
  if (DeepExrFile(path)) return "deep OpenEXR file: a texture is a flat image";
  return PngFileDamage(path.c_str());
}

// The checks of the file for this generation, made by whichever thread asks first.
const FileState& CheckedFile(KtString name, uint64_t generation) {
  FileState& file = FileStateOf(name);
  std::lock_guard<std::mutex> hold(file.lock);
  if (file.checked != generation) {
    std::string path = TexturePath(name.c_str(), TheFileChecks());
    struct stat now {};
    const bool found = ::stat(path.c_str(), &now) == 0;
    if (!found || file.checked == 0 || path != file.path || !SameFile(now, file.seen)) {
      std::string why = WhyRefused(path);
      file.refused = why.empty() ? Refused{} : Refused{path, std::move(why)};
      file.path = std::move(path);
      file.seen = now;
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
  bool reported = false;
  TextureLevels* levels = nullptr;
};

ThreadAnswer& ThreadAnswerOf(KtString name, uint64_t generation) {
  thread_local struct {
    uint64_t generation = 0;
    std::unordered_map<const void*, ThreadAnswer> known;
  } answers;
  if (answers.generation != generation) {
    answers.known.clear();
    answers.generation = generation;
  }
  auto [entry, added] = answers.known.try_emplace(name.handle());
  if (added) {
    const FileState& file = CheckedFile(name, generation);
    if (!file.refused.why.empty()) entry->second.refused = std::make_unique<Refused>(file.refused);
  }
  return entry->second;
}

uint64_t Generation() { return TheFileChecks().generation.load(std::memory_order_acquire); }

bool Readable(ThreadAnswer& answer, bool report) {
  if (!answer.refused) return true;
  if (report && !answer.reported) {
    ReportRefusedFile(*answer.refused);
    answer.reported = true;
  }
  return false;
}

// The file read ahead in this generation, by whichever thread asks first; its coarser levels
// are then awaited when they are to be made whole.
TextureLevels& PreloadedFile(KtString name, uint64_t generation) {
  FileState& file = FileStateOf(name);
  std::lock_guard<std::mutex> hold(file.lock);
  if (file.preloaded != generation) {
    const bool coarser = PreloadUntiledTexture(name);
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
  return Readable(ThreadAnswerOf(name, Generation()), report);
}

bool TextureFileReadyForLookup(KtString name, bool report, TextureLevels** levels) {
  const uint64_t generation = Generation();
  ThreadAnswer& answer = ThreadAnswerOf(name, generation);
  if (!Readable(answer, report)) return false;
  if (!answer.levels) answer.levels = &PreloadedFile(name, generation);
  answer.levels->await();
  if (levels) *levels = answer.levels;
  return true;
}

void ForgetTextureFileChecks(const std::string* search_path) {
  FileCheckState& state = TheFileChecks();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.reported.clear();
    if (search_path) state.search_dirs = OIIO::Filesystem::searchpath_split(*search_path);
  }
  state.generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace kivrel
