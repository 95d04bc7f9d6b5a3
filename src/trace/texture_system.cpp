#include "trace/texture_system.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/threads.h"
#include "ki/msg.h"
#include "scene/options.h"

namespace kivrel {

namespace {

// Made by a static initialiser so that the first lookup of a render never pays for it.
OIIO::TextureSystem* const g_texture_system = OIIO::TextureSystem::create(false);

// The OpenEXR reader and writer would make a pool of a thread per processor when the first such
// file opens, and a thread that the system refuses there ends the process once another thread
// of that pool runs; the library reads and writes those files on its own threads, so they work
// on the calling thread instead, from the start, for the texture queries made outside a render.
const bool g_exr_on_calling_threads = OIIO::attribute("exr_threads", kExrOnCallingThread);

// Bumped whenever every thread must fetch its record again.
std::atomic<uint64_t> g_perthread_generation{1};

// The records of threads that have ended, for the threads that start later. The records that
// the texture system makes by itself stay with it after their threads end, and so would a
// record made for each thread (its list of records only grows, and a record destroyed stays
// in the list that the statistics read), while every render starts new worker threads. A
// thread takes a record when it first needs one and gives it back when it is done; one
// thread at a time uses a record.
template <class Record, Record* (*make)()>
class RecordPool {
 public:
  Record* take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!free_.empty()) {
        Record* record = free_.back();
        free_.pop_back();
        return record;
      }
    }
    return make();
  }
  // Run as a thread ends, where nothing may throw: a record that the list has no room for
  // stays with the texture system, which frees its records with it.
  void give(Record* record) noexcept {
    if (!record) return;
    std::lock_guard<std::mutex> hold(lock_);
    try {
      free_.push_back(record);
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  std::mutex lock_;
  std::vector<Record*> free_;
};

OIIO::TextureSystem::Perthread* MakeTextureRecord() {
  return g_texture_system ? g_texture_system->create_thread_info() : nullptr;
}
OIIO::ImageCache::Perthread* MakeCacheRecord() {
  OIIO::ImageCache* cache = g_texture_system ? g_texture_system->imagecache() : nullptr;
  return cache ? cache->create_thread_info() : nullptr;
}

using PerthreadPool = RecordPool<OIIO::TextureSystem::Perthread, MakeTextureRecord>;
using CacheRecordPool = RecordPool<OIIO::ImageCache::Perthread, MakeCacheRecord>;

// Never destroyed, like the texture system: threads may end while the process exits.
PerthreadPool& ThePerthreadPool() {
  static PerthreadPool* const pool = new PerthreadPool;
  return *pool;
}
CacheRecordPool& TheCacheRecordPool() {
  static CacheRecordPool* const pool = new CacheRecordPool;
  return *pool;
}

// A thread keeps its record across generations: the texture system's own records are per
// thread too, and a new generation only asks every thread to look at its record again.
struct PerthreadSlot {
  uint64_t generation = 0;
  OIIO::TextureSystem::Perthread* info = nullptr;

  void renew(uint64_t now) {
    if (!info) info = ThePerthreadPool().take();
    generation = now;
  }
  ~PerthreadSlot() { ThePerthreadPool().give(info); }
};
PerThread<PerthreadSlot> g_perthread_slots;

constexpr const char* kOutOfFiles = "Too many open files";

}  // namespace

OIIO::TextureSystem* TheTextureSystem() {
  // Never destroyed: lookups may still run on other threads while the process exits.
  return g_texture_system;
}

bool TextureSystemGetAttribute(const char* name, OIIO::TypeDesc type, void* value) {
  OIIO::TextureSystem* system = TheTextureSystem();
  return system && name && system->getattribute(name, type, value);
}

uint64_t TextureCacheMemoryUsed() {
  long long bytes = 0;
  if (!TextureSystemGetAttribute("stat:cache_memory_used", OIIO::TypeDesc::INT64, &bytes) || bytes < 0)
    return 0;
  return uint64_t(bytes);
}

std::string TextureStatisticsText(int level) {
  OIIO::TextureSystem* system = TheTextureSystem();
  return system ? system->getstats(level, true) : std::string();
}

int32_t LoweredOpenFileLimit(int32_t max_open, int32_t open_now) {
  return std::max(std::min(max_open, open_now) - 10, 5);
}

// Keeps the cache below what the process can open, with some room for the rest of the
// process; several threads may do it at once, each with its own figures.
void LowerOpenFileLimit() {
  int32_t m = -1, c = -1;
  TextureSystemGetAttribute("max_open_files", OIIO::TypeDesc::INT32, &m);
  TextureSystemGetAttribute("stat:open_files_current", OIIO::TypeDesc::INT32, &c);
  KiMsgError(
      "[texturesys] ran out of file handles. Decrease options.texture_max_open_files from %d to at most %d "
      "or "
      "increase the system maximum open file limit",
      m, std::min(m, c) - 1);
  const int32_t n = LoweredOpenFileLimit(m, c);
  if (g_options) g_options->texture_max_open_files = n;
  if (OIIO::TextureSystem* system = TheTextureSystem()) system->attribute("max_open_files", n);
}

void TextureSystemException(const std::exception& exception) {
  if (!std::strstr(exception.what(), kOutOfFiles))
    KiMsgError("problem with texture: %s", exception.what());
  else
    LowerOpenFileLimit();
}

std::string FetchTextureError() {
  OIIO::TextureSystem* system = TheTextureSystem();
  std::string text = system ? system->geterror() : std::string();
  // The image library reports most failures by their text rather than by an exception.
  if (text.find(kOutOfFiles) != std::string::npos) LowerOpenFileLimit();
  return text;
}

void TextureReportError(KtString filename, bool report) {
  const std::string text = FetchTextureError();
  if (!report) return;
  // One line for a file: the threads that fail on it at once, and the lookups after the first
  // failure, add nothing to it. The image library tells a file's failures only so many times,
  // and one that it has stopped telling still fails: a first failure without its words is told
  // all the same.
  if (!FirstTextureFailure(filename)) return;
  if (text.empty())
    KiMsgError("[texturesys] the image library could not read the file (filename =  \"%s\")",
               filename.c_str());
  else
    ReportTextureText(filename, text);
}

void ReportTextureText(KtString filename, const std::string& text) {
  // The reader's own words for a file that changed under it would only puzzle.
  if (TextureFileChanged(filename)) {
    KiMsgError("[texturesys] the file changed while the render read it (filename =  \"%s\")",
               filename.c_str());
    return;
  }
  // One line that a search of the log finds by the file's name.
  const std::string folded = OneLogLine(text);
  const std::string message = folded.empty() ? "unspecified OIIO error" : folded;
  if (message.find(filename.c_str()) != std::string::npos)
    KiMsgError("[texturesys] %s", message.c_str());
  else
    KiMsgError("[texturesys] %s (filename =  \"%s\")", message.c_str(), filename.c_str());
}

OIIO::TextureSystem::Perthread* TexturePerthreadInfo() {
  // Without a record the texture system uses its own for the thread.
  PerthreadSlot* slot = g_perthread_slots.get();
  if (!slot) return nullptr;
  const uint64_t generation = g_perthread_generation.load(std::memory_order_acquire);
  if (slot->generation != generation) slot->renew(generation);
  return slot->info;
}

OIIO::TextureSystem::TextureHandle* TextureHandleOf(OIIO::ustring name) {
  return g_texture_system ? g_texture_system->get_texture_handle(name, TexturePerthreadInfo()) : nullptr;
}

const OIIO::ImageSpec* TextureSpecOf(OIIO::ustring name) {
  OIIO::TextureSystem::TextureHandle* handle = TextureHandleOf(name);
  return handle ? g_texture_system->imagespec(handle, TexturePerthreadInfo(), 0) : nullptr;
}

OIIO::ImageCache::Perthread* TakeImageCacheRecord() { return TheCacheRecordPool().take(); }
void GiveImageCacheRecord(OIIO::ImageCache::Perthread* record) { TheCacheRecordPool().give(record); }

void ForgetTexturePerthreadInfo() { g_perthread_generation.fetch_add(1, std::memory_order_acq_rel); }

namespace {

// The image library rounds the automatic tile size up to a power of two in an int, and a size
// past 2^30 rounds to a negative one that fails its own assertion at the first file it opens.
// A tile of 2^30 rows holds any texture file whole, so larger sizes read the same.
constexpr int32_t kLargestAutotile = 1 << 30;

int32_t AutotileSize(int32_t asked) {
  if (asked <= kLargestAutotile) return asked;
  KiMsgWarning("[texturesys] texture_autotile %d is beyond the largest tile size, %d is used", asked,
               kLargestAutotile);
  return kLargestAutotile;
}

}  // namespace

void ApplyTextureCacheSettings(const OptionsData& o, int32_t max_open_files) {
  OIIO::TextureSystem* system = TheTextureSystem();
  if (!system) return;
  int32_t current = 0;
  system->getattribute("max_open_files", OIIO::TypeDesc::INT32, &current);
  if (current != max_open_files) {
    if (o.texture_max_open_files == 0)
      KiMsgDebug("[texturesys] automatic texture_max_open_files set to %d", max_open_files);
    system->attribute("max_open_files", max_open_files);
  }
  const std::string search_path = ExpandEnvVars(o.texture_searchpath.c_str());
  system->attribute("searchpath", search_path);
  ForgetTextureFileChecks(&search_path);
  system->attribute("max_memory_MB", o.texture_max_memory_MB);
  system->attribute("automip", int(o.texture_automip));
  system->attribute("autotile", AutotileSize(o.texture_autotile));
  system->attribute("autoscanline", 1);
  system->attribute("accept_untiled", int(o.texture_accept_untiled));
  system->attribute("accept_unmipped", int(o.texture_accept_unmipped));
  system->attribute("failure_retries", o.texture_failure_retries);
  system->attribute("gray_to_rgb", 1);
  ForgetTexturePerthreadInfo();
}

void InvalidateAllTextures() {
  const ImageLibraryCall inside;
  if (OIIO::TextureSystem* system = TheTextureSystem()) system->invalidate_all();
  ForgetRetiredTextureBytes();
  ForgetTexturePerthreadInfo();
  ForgetTextureFileChecks();
}

}  // namespace kivrel
