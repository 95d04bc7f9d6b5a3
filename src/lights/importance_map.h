// Importance maps: a resolution x resolution table over a light's (u, v) square, built from the
// light's own colour so that samples go where the light is bright. Each cell keeps its colour
// in RGBE, so that a sample needs no shader. Every thread that finds a map unbuilt helps fill
// its rows; the call that allocated the arrays finalises the distribution.
//
// Quad lights share maps through a process-wide cache keyed by the nodes that feed their
// colour and the resolution; a skydome embeds its own.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <mutex>

#include "ki/types.h"
#include "lights/rgbe.h"

struct KtNode;

namespace kivrel {

// The light's colour at (u, v), filtered over du x dv.
using ImportanceTexelFn = KtRGB (*)(void* user_data, uint8_t tid, float u, float v, float du, float dv);
// The measure of the cell at (u, v) per unit of (u, v) area; the map passes a null context.
using ImportanceWeightFn = float (*)(void* context, float u, float v);

struct ImportanceMapKey {
  uint64_t key_r = 0, key_g = 0, key_b = 0;  // the nodes linked to the colour's channels
  int32_t key_resolution = 0;
  auto operator<=>(const ImportanceMapKey&) const = default;
};

// A cell of the map: its row's cumulative weighted luminance up to and including it (divided
// by the row's total once the map is final), and its colour. They sit side by side because a
// draw that ends its search at a cell, and a density looked up at a cell, then read its colour
// from the cache line that they have just fetched.
struct ImportanceCell {
  float cdf;
  Rgbe rgbe;
};

struct ImportanceMap {
  std::atomic<int32_t> refcount{0};  // references held through the cache
  std::mutex init_lock;              // held while the arrays are set up
  std::atomic<bool> allocated{false};
  std::atomic<bool> ready{false};   // the distribution is final; published after the arrays
  std::atomic<bool> failed{false};  // the arrays could not be allocated: the map never serves
  std::atomic<bool> stale{false};   // flushed from the cache: serves until its holder replaces it
  std::atomic<int32_t> next_row{0};
  std::atomic<int32_t> rows_done{0};
  int32_t resolution = 0;
  float inv_resolution = 0;
  float* row_weights = nullptr;     // only while building
  ImportanceCell* cells = nullptr;  // resolution² cells, row-major: the conditional tables
  float* marginal_cdf = nullptr;    // resolution entries
  float average_energy = 0;         // weighted luminance over the total weight
  float variance = 0;               // spread of the cell probabilities around the uniform one
  float contrast = 0;               // (largest - smallest) weighted cell luminance over the mean
  ImportanceWeightFn weight_fn = nullptr;
  ImportanceMapKey key;
};

// Makes the map ready, helping with the rows another thread started; resolution and weight_fn
// count only in the call that allocates. node names the light in the messages. False, with
// the map not ready, when the arrays could not be allocated, and for a call that re-enters
// the build of this map on the same thread (a colour shader that reaches the light again),
// which must not wait for rows that it is itself filling.
bool ImportanceMapBuild(ImportanceMap* map, int32_t resolution, ImportanceWeightFn weight_fn,
                        ImportanceTexelFn texel_fn, const KtNode* node, void* user_data, uint8_t tid);

// Whether sampling may read the map.
inline bool ImportanceMapReady(const ImportanceMap* map) {
  return map && map->ready.load(std::memory_order_acquire);
}

// A position drawn with two numbers in [0, 1) (s_u picks the column, s_v the row), uniform
// within its cell; its cell's colour when rgb is given; its density on the light's measure.
float ImportanceMapSample(const ImportanceMap* map, float s_u, float s_v, float* u, float* v, KtRGB* rgb);
// The density of the cell that holds (u, v), positions outside the square taking the border
// cells, and its colour when rgb is given.
float ImportanceMapPdf(const ImportanceMap* map, float u, float v, KtRGB* rgb);

// Frees the arrays of an embedded map and makes it new again; the record stays.
void ImportanceMapFreeArrays(ImportanceMap* map);

// The cached map of the key with one more reference; a new, unbuilt map when the cache has
// none. Null, after the allocation message, when memory runs out.
ImportanceMap* ImportanceMapCacheAcquire(const ImportanceMapKey& key);
// Drops a reference; the last one frees the map and removes its cache entry when that entry
// names this very map. Null is ignored.
void ImportanceMapRelease(ImportanceMap* map);
// Marks every cached map stale and empties the cache; holders replace their maps at their
// next update, and until then the maps serve on. Not during a render.
void ImportanceMapCacheFlush();
// How many maps the cache holds.
size_t ImportanceMapCacheSize();

}  // namespace kivrel
