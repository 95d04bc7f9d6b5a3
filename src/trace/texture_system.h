// The library's one texture system: the image library's, private to this library so that a
// host's own texture system keeps its settings and its cache. Every texture lookup, query and
// statistic goes through it.
#pragma once

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>
#include <OpenImageIO/typedesc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "ki/types.h"

namespace kivrel {

struct OptionsData;

// The image library's "exr_threads" for an OpenEXR reader and writer without a pool of threads
// of their own, which work on the thread that calls them.
constexpr int kExrOnCallingThread = -1;

// Made when the library is loaded and kept for the life of the process; null when the image
// library cannot make one.
OIIO::TextureSystem* TheTextureSystem();

// Reads an attribute or statistic of the texture system by name into a buffer of the given
// type; false when it has no such attribute.
bool TextureSystemGetAttribute(const char* name, OIIO::TypeDesc type, void* value);

// Bytes held by the texture cache; 0 when nothing is cached.
uint64_t TextureCacheMemoryUsed();

// The texture system's statistics text at the given level, with the image cache's.
std::string TextureStatisticsText(int level);

// The image library's name of an interned string (the two share one table).
inline OIIO::ustring TextureName(KtString name) { return OIIO::ustring::from_unique(name.handle()); }

// Fetches the texture system's pending error text as it stands, which clears it; lowers the open-file limit
// when the text says the process ran out of files.
std::string FetchTextureError();
// The same, and logs the text when asked, as one error line that names the file; a failure
// without text is told once for the file.
void TextureReportError(KtString filename, bool report);
// Logs the image library's text of a failure of the file as one error line that names it.
void ReportTextureText(KtString filename, const std::string& text);
// What a texture-system call that threw leaves behind: the message, and a lower limit of open
// files when the process ran out of them.
void TextureSystemException(const std::exception& exception);
// What the texture system calls a file it could not open when the process is out of file
// descriptors, and the words for that.
inline bool IsOutOfFiles(int error) { return error == EMFILE || error == ENFILE; }
inline constexpr const char* kTooManyOpenFiles = "too many open files";
// Logs that the file handles ran out and lowers the cache's open-file limit.
void LowerOpenFileLimit();
// The open-file limit after the handles ran out with m allowed and c open.
int32_t LoweredOpenFileLimit(int32_t max_open, int32_t open_now);

// The texture system's record of the calling thread. Each thread keeps its own while it runs,
// so that two threads never share one, and hands it on to a later thread when it ends;
// forgetting them all makes every thread fetch anew.
OIIO::TextureSystem::Perthread* TexturePerthreadInfo();
void ForgetTexturePerthreadInfo();
// A record of the image cache for the calling thread, for a call into the cache itself; given
// back when the call is done, for a later one.
OIIO::ImageCache::Perthread* TakeImageCacheRecord();
void GiveImageCacheRecord(OIIO::ImageCache::Perthread* record);
// The file's handle and its description, through the calling thread's own record: the calls
// by name alone make the texture system a record of its own for the thread, which it keeps
// after the thread has ended.
OIIO::TextureSystem::TextureHandle* TextureHandleOf(OIIO::ustring name);
const OIIO::ImageSpec* TextureSpecOf(OIIO::ustring name);

// The coarser levels of an untiled file that was read whole. The cache makes them on the fly,
// each tile from the finer level's, and a thread that needs a tile another thread is making
// spins until it is done: the first lookup of a coarse level makes a chain of finer tiles
// while the others wait. Made whole on one thread when the file's lookups first reach them,
// while the other threads that look the file up sleep, they cost their making once, and only
// for a file whose lookups use them.
struct TextureLevels {
  enum State : uint8_t { kLeft, kAwaited, kMaking, kWhole };
  std::mutex lock;  // held while they are made
  std::atomic<uint8_t> state{kLeft};
  KtString name;
  OIIO::TextureSystem::TextureHandle* handle = nullptr;

  // Before a lookup of the file: sleeps while another thread makes them.
  void await() {
    if (state.load(std::memory_order_acquire) == kMaking) std::lock_guard<std::mutex> hold(lock);
  }
  // After a lookup: makes them once the file's lookups have reached them.
  void noteLookup() {
    if (state.load(std::memory_order_relaxed) == kAwaited) MakeWholeWhenUsed();
  }

 private:
  void MakeWholeWhenUsed();
};

// Whether the texture system may open the file of the name: false when the file it would find
// there is a FIFO, a device or a socket, which would keep the reader (and every thread waiting
// for that file) for ever, or a PNG file cut short or damaged; with report, the refusal is
// logged as an error naming the file and the cause, once until the answers are forgotten. The
// answers are kept until the cache forgets its files or changes its search path.
bool TextureFileReadable(KtString name, bool report);
// The same for a lookup, which then reads the file: an untiled file is first read whole into
// the cache, once until the answers are forgotten (PreloadUntiledTexture). Sleeps while another
// thread makes the file's coarser levels; levels, when given, receives them, for the lookups
// that follow.
bool TextureFileReadyForLookup(KtString name, bool report, TextureLevels** levels = nullptr);
// Forgets those answers, for a file that the host says has changed, or for a new search path.
void ForgetTextureFileChecks(const std::string* search_path = nullptr);
// Whether a failed read of the file is yet to be told since the answers were last forgotten;
// it counts as told from now on.
bool FirstTextureFailure(KtString name);
// Whether the file changed while the cache read it, since the answers were last forgotten:
// its reads have failed from then on.
bool TextureFileChanged(KtString name);
// Frees the bytes and readers of files that changed since the cache was given them; only once
// the cache has dropped every file, whose readers may still read them until then.
void ForgetRetiredTextureBytes();

// A reader of the file opened as the cache opens it: the reader of the file's format, reading
// the bytes that were checked when they were kept. No reader when the file is refused or
// cannot be opened.
struct TextureInput {
  std::unique_ptr<OIIO::Filesystem::IOMemReader> bytes;  // before input, which reads it
  std::unique_ptr<OIIO::ImageInput> input;
};
TextureInput OpenTextureInput(KtString name);

// Reads every tile of an untiled file's full-resolution level into the cache. The image cache
// reads such a file a strip at a time under the file's lock, and every other thread that needs
// a strip being read spins until it arrives; read here on one thread, while the others that
// want the file wait asleep, the file costs its reading once. A tiled file, and one too large
// for its share of the cache, is left to its lookups. True when the file's coarser levels,
// made from that level, fit in the same share: they are then made whole when its lookups
// first reach them (MakeCoarserLevelsWhole).
// A tile that cannot be read is reported, when asked, as an error naming the file.
bool PreloadUntiledTexture(KtString name, bool report);
// Makes every tile of the file's coarser levels, finest first, so that each is made from
// tiles already cached.
void MakeCoarserLevelsWhole(KtString name);
// Whether the file's lookups have read any level but the finest.
bool CoarserLevelsUsed(OIIO::TextureSystem::TextureHandle* handle);

// The options' settings of the cache, with at most max_open_files files open; forgets the
// per-thread records.
void ApplyTextureCacheSettings(const OptionsData& options, int32_t max_open_files);
// Drops every cached file and the per-thread records.
void InvalidateAllTextures();

}  // namespace kivrel
