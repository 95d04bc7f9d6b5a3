// The two memos of a shading point's texture lookups: repeated identical lookups at one point
// (one texture read for several parameters) are answered by a short search instead of a
// filtered lookup. Both only grow, carving from the thread's scratch pool, and vanish with the
// scratch memory of the point.
#pragma once

#include <cstdint>

#include "ki/types.h"
#include "trace/hit_data.h"

namespace kivrel {

// Everything that decides a lookup's result besides the file, in the texture system's codes.
// Floats compare by value, so a NaN coordinate never matches.
struct TextureLookupKey {
  int32_t first_channel;
  int32_t channel_count;
  int32_t swrap, twrap, mipmode, interpmode;
  float sblur, tblur, swidth, twidth;
  float fill;
  float coords[6];  // s, t, ds/dx, dt/dx, ds/dy, dt/dy
};
bool operator==(const TextureLookupKey& a, const TextureLookupKey& b);

// A remembered lookup: its outcome, or the place to write it.
struct TextureMemoSlot {
  KtRGBA* color;
  uint8_t* success;
};

// The slot of the lookup of `filename` with `key` at the point. found says whether it holds
// an earlier outcome; otherwise it is a new slot to fill. Both pointers are null when the pool
// has no room.
TextureMemoSlot TextureLookupMemo(TextureLookupCache& cache, const char* filename,
                                  const TextureLookupKey& key, bool* found);
TextureMemoSlot TextureHandleMemo(TextureHandleCache& cache, KtString filename, const TextureLookupKey& key,
                                  bool* found);

// Sizes of the memo records, for the tests of their growth.
inline constexpr uint32_t kTextureMemoItem = 96;
inline constexpr uint32_t kTextureMemoChunk = 4096;
inline constexpr uint32_t kTextureHandleBlockSlots = 32;

}  // namespace kivrel
