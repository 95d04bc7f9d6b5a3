// Untiled files read whole into the cache at their first lookup, and their coarser levels made
// whole when their lookups first reach them, on one thread while the others that want the file
// sleep: the lookups then find their tiles cached instead of spinning while another thread
// reads the strip or makes the tile they need.
#include "core/crash.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

using OIIO::ImageCache;

// Files larger than this share of the cache are read as their lookups ask: read whole, they
// would push their own first tiles out.
constexpr double kLargestShareOfCache = 0.5;

// An image cache record of the reading thread, for the time of one reading.
struct CacheRecord {
  ImageCache::Perthread* info = TakeImageCacheRecord();
  CacheRecord() = default;
  ~CacheRecord() { GiveImageCacheRecord(info); }
  CacheRecord(const CacheRecord&) = delete;
  CacheRecord& operator=(const CacheRecord&) = delete;
};

// Bytes of the file's level in the cache; 0 when it has no such level.
double LevelBytes(ImageCache* cache, ImageCache::ImageHandle* file, ImageCache::Perthread* info, int level) {
  const OIIO::ImageSpec* spec = cache->imagespec(file, info, 0, level);
  return spec ? double(spec->image_bytes()) : 0;
}

int LevelCount(ImageCache* cache, ImageCache::ImageHandle* file, ImageCache::Perthread* info) {
  int levels = 0;
  return cache->get_image_info(file, info, 0, 0, OIIO::ustring("miplevels"), OIIO::TypeInt, &levels) ? levels
                                                                                                     : 0;
}

// The bytes of the cache that one file may fill when it is read ahead; 0 when the file's
// channels do not fit in one tile, as the lookups would then ask for them.
double ShareOfCache(ImageCache* cache, int channels) {
  int max_channels = 0;
  float max_memory_MB = 0;
  if (!TextureSystemGetAttribute("max_tile_channels", OIIO::TypeInt, &max_channels) ||
      !cache->getattribute("max_memory_MB", max_memory_MB) || channels > max_channels)
    return 0;
  return kLargestShareOfCache * double(max_memory_MB) * 1024 * 1024;
}

// The file's full-resolution level when it is one to read whole: stored untiled and within its
// share of the cache.
const OIIO::ImageSpec* LevelToReadWhole(ImageCache* cache, ImageCache::ImageHandle* file,
                                        ImageCache::Perthread* info) {
  OIIO::ImageSpec native;
  if (!cache->get_imagespec(file, info, native, 0, 0, true) || native.tile_width != 0) return nullptr;
  const OIIO::ImageSpec* spec = cache->imagespec(file, info, 0, 0);
  if (!spec || spec->tile_width <= 0 || spec->tile_height <= 0 || spec->tile_depth <= 0) return nullptr;
  return double(spec->image_bytes()) <= ShareOfCache(cache, native.nchannels) ? spec : nullptr;
}

// Every tile of the level, into the cache. A tile that cannot be read ends the reading, with its
// text reported when asked: the image library tells a file's failures only so many times, and
// the lookups that follow may fail without a word. A stop ends it too.
bool ReadLevel(ImageCache* cache, ImageCache::ImageHandle* file, ImageCache::Perthread* info, int level,
               KtString name, bool report) {
  const OIIO::ImageSpec* spec = cache->imagespec(file, info, 0, level);
  if (!spec || spec->tile_width <= 0 || spec->tile_height <= 0 || spec->tile_depth <= 0) return false;
  const OIIO::ImageSpec& s = *spec;
  for (int z = s.z; z < s.z + s.depth; z += s.tile_depth)
    for (int y = s.y; y < s.y + s.height; y += s.tile_height)
      for (int x = s.x; x < s.x + s.width; x += s.tile_width) {
        ImageCache::Tile* tile = cache->get_tile(file, info, 0, level, x, y, z);
        if (!tile) {
          const std::string text = cache->geterror();
          if (report && FirstTextureFailure(name)) ReportTextureText(name, text);
          return false;
        }
        cache->release_tile(tile);
        if (RenderStopping()) return false;
      }
  return true;
}

// The full-resolution level, into the cache. A file that cannot be opened leaves its error
// text for the lookup that follows, which fails on it and reports it. True when the coarser
// levels fit in the file's share of the cache too.
bool ReadFinestLevel(ImageCache* cache, KtString name, bool report) {
  const CacheRecord thread;
  if (!thread.info) return false;
  ImageCache::ImageHandle* file = cache->get_image_handle(TextureName(name), thread.info);
  const OIIO::ImageSpec* finest = file ? LevelToReadWhole(cache, file, thread.info) : nullptr;
  if (!finest || !ReadLevel(cache, file, thread.info, 0, name, report)) return false;
  const int levels = LevelCount(cache, file, thread.info);
  double bytes = 0;
  for (int level = 0; level < levels; ++level) bytes += LevelBytes(cache, file, thread.info, level);
  return levels > 1 && bytes <= ShareOfCache(cache, finest->nchannels);
}

ImageCache* TheImageCache() {
  OIIO::TextureSystem* system = TheTextureSystem();
  return system ? system->imagecache() : nullptr;
}

}  // namespace

bool PreloadUntiledTexture(KtString name, bool report) {
  ImageCache* cache = TheImageCache();
  return cache && ReadFinestLevel(cache, name, report);
}

void MakeCoarserLevelsWhole(KtString name) {
  ImageCache* cache = TheImageCache();
  const CacheRecord thread;
  if (!cache || !thread.info) return;
  ImageCache::ImageHandle* file = cache->get_image_handle(TextureName(name), thread.info);
  if (!file) return;
  const int levels = LevelCount(cache, file, thread.info);
  for (int level = 1; level < levels; ++level)
    if (!ReadLevel(cache, file, thread.info, level, name, true)) return;
}

bool CoarserLevelsUsed(OIIO::TextureSystem::TextureHandle* handle) {
  static const OIIO::ustring kMipUsed("stat:mipused");
  OIIO::TextureSystem* system = TheTextureSystem();
  int used = 0;
  return system && handle &&
         system->get_texture_info(handle, TexturePerthreadInfo(), 0, kMipUsed, OIIO::TypeInt, &used) && used;
}

}  // namespace kivrel
