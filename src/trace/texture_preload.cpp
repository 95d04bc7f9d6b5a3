// Untiled files read whole into the cache at their first lookup, on one thread while the
// others that want the file sleep: the lookups then find their tiles cached instead of spinning
// while another thread reads the strip they need.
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

// The file's full-resolution level when it is one to read whole: stored untiled, within its
// share of the cache, and with all its channels in one tile, as the lookups then ask for them.
// The coarser levels that the cache makes from it are left to the lookups that need them.
const OIIO::ImageSpec* LevelToReadWhole(ImageCache* cache, ImageCache::ImageHandle* file,
                                        ImageCache::Perthread* info) {
  OIIO::ImageSpec native;
  if (!cache->get_imagespec(file, info, native, 0, 0, true) || native.tile_width != 0) return nullptr;
  int max_channels = 0;
  float max_memory_MB = 0;
  const OIIO::ImageSpec* spec = cache->imagespec(file, info, 0, 0);
  if (!spec || spec->tile_width <= 0 || spec->tile_height <= 0 || spec->tile_depth <= 0 ||
      !TextureSystemGetAttribute("max_tile_channels", OIIO::TypeInt, &max_channels) ||
      !cache->getattribute("max_memory_MB", max_memory_MB) || native.nchannels > max_channels)
    return nullptr;
  const double share = kLargestShareOfCache * double(max_memory_MB) * 1024 * 1024;
  return double(spec->image_bytes()) <= share ? spec : nullptr;
}

// Every tile of the full-resolution level, into the cache. A file that cannot be opened
// leaves its error text for the lookup that follows, which fails on it and reports it; a tile
// that cannot be read ends the reading, its text dropped, as that lookup reads it again.
void ReadEveryTile(ImageCache* cache, OIIO::ustring name) {
  const CacheRecord thread;
  if (!thread.info) return;
  ImageCache::ImageHandle* file = cache->get_image_handle(name, thread.info);
  const OIIO::ImageSpec* level = file ? LevelToReadWhole(cache, file, thread.info) : nullptr;
  if (!level) return;
  const OIIO::ImageSpec& s = *level;
  for (int z = s.z; z < s.z + s.depth; z += s.tile_depth)
    for (int y = s.y; y < s.y + s.height; y += s.tile_height)
      for (int x = s.x; x < s.x + s.width; x += s.tile_width) {
        ImageCache::Tile* tile = cache->get_tile(file, thread.info, 0, 0, x, y, z);
        if (!tile) {
          cache->geterror();
          return;
        }
        cache->release_tile(tile);
        if (RenderStopping()) return;
      }
}

}  // namespace

void PreloadUntiledTexture(KtString name) {
  OIIO::TextureSystem* system = TheTextureSystem();
  if (ImageCache* cache = system ? system->imagecache() : nullptr) ReadEveryTile(cache, TextureName(name));
}

}  // namespace kivrel
