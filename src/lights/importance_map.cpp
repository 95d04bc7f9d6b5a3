/*
 * Builds and samples a square grid of texel colours with a probability for each cell, so that
 * directions or points can be drawn in proportion to weighted luminance. Threads that call
 * ImportanceMapBuild together share the rows between them through atomic counters; the one that
 * allocated the arrays then turns the sums into CDFs and publishes the map through its ready flag.
 * ImportanceMapSample and ImportanceMapPdf neither build nor check anything, so a successful build
 * must come first. A cache under one mutex hands out reference-counted maps by key.
 */
#include "lights/importance_map.h"

#include <cmath>
#include <map>
#include <new>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/time_string.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "lights/cdf_sampling.h"
#include "scene/node.h"
#include "trace/light_record.h"

namespace kivrel {
namespace {

// A larger batch means fewer atomic operations, a smaller one less waiting for the last thread.
constexpr int32_t kRowsPerClaim = 4;

// The maps whose rows this thread is filling, innermost last: a colour shader that reaches
// the same light again must not wait for those rows.
struct BuildStack {
  static constexpr int kDepth = 8;
  const ImportanceMap* maps[kDepth] = {};
  int depth = 0;
  bool holds(const ImportanceMap* map) const {
    for (int i = 0; i < depth; ++i)
      if (maps[i] == map) return true;
    return false;
  }
};
thread_local BuildStack t_building;

// Marks the map as being filled by this thread for as long as the scope lives. ImportanceMapBuild
// closes the scope before it waits for other threads' rows.
class BuildingScope {
 public:
  explicit BuildingScope(const ImportanceMap* map) {
    if (t_building.depth < BuildStack::kDepth) t_building.maps[t_building.depth] = map;
    ++t_building.depth;
  }
  ~BuildingScope() { --t_building.depth; }
};

const char* TypeName(const KtNode* node) {
  const KtNodeEntry* e = node ? node->getNodeEntry() : nullptr;
  return e ? e->name.c_str() : "";
}

void FreeArrays(ImportanceMap* map) {
  KiFree(map->cells);
  KiFree(map->marginal_cdf);
  KiFree(map->row_weights);
  map->marginal_cdf = map->row_weights = nullptr;
  map->cells = nullptr;
}

// Sets up the arrays of a new map; true for the call that did it, which finalises the map.
bool Allocate(ImportanceMap* map, int32_t resolution, ImportanceWeightFn weight_fn) {
  std::lock_guard<std::mutex> hold(map->init_lock);
  // Tested again under the lock: several threads may have seen the flag unset, and only the first
  // one in may allocate.
  if (map->allocated.load(std::memory_order_acquire)) return false;
  // A negative resolution counts as 0, which gives a map without arrays. The 64-bit type keeps n *
  // n from overflowing: 65536 squared no longer fits in 32 bits.
  const uint64_t n = resolution > 0 ? uint64_t(resolution) : 0;
  map->ready.store(false, std::memory_order_relaxed);
  // ImportanceMapFreeArrays leaves both row counters at their old values; without this reset a
  // rebuilt map would look fully claimed and no row would be filled.
  map->next_row.store(0, std::memory_order_relaxed);
  map->rows_done.store(0, std::memory_order_relaxed);
  map->resolution = int32_t(n);
  map->inv_resolution = n ? 1.0f / float(n) : 0.0f;
  map->weight_fn = weight_fn;
  if (n) {
    map->cells = static_cast<ImportanceCell*>(KiMalloc(n * n * sizeof(ImportanceCell)));
    map->marginal_cdf = static_cast<float*>(KiMalloc(n * sizeof(float)));
    map->row_weights = static_cast<float*>(KiMalloc(n * sizeof(float)));
    if (!map->cells || !map->marginal_cdf || !map->row_weights) {
      FreeArrays(map);
      // Set before allocated, so that a thread that sees allocated also sees the failure and does
      // not touch the missing arrays.
      map->failed.store(true, std::memory_order_release);
    }
  }
  map->allocated.store(true, std::memory_order_release);
  return true;
}

// A texel that is not finite is reported and counts as black, so that one bad value does
// not disable the whole light.
KtRGB CheckedTexel(KtRGB c, float u, float v, float inv_res) {
  // One infinite or NaN channel is enough to make the sum non-finite, so a single test covers all
  // three.
  const float lum = (c.r + c.g + c.b) * 0.33333334f;
  if (std::isfinite(lum)) return c;
  KiMsgWarning("[importance] evaluated u=%.9g v=%.9g dudx=%.9g dvdy=%.9g as %.9g", u, v, inv_res, inv_res,
               lum);
  return {0, 0, 0};
}

void FillRow(ImportanceMap* map, int32_t r, ImportanceTexelFn texel_fn, void* user_data, uint8_t tid) {
  const int32_t n = map->resolution;
  const float inv = map->inv_resolution;
  // Texels are evaluated at their centres: with 4 rows, row 0 lies at v = 0.125 and row 3 at
  // 0.875.
  const float v = (float(r) + 0.5f) * inv;
  ImportanceCell* row = map->cells + size_t(r) * size_t(n);
  float sum = 0, weight = 0;
  for (int32_t c = 0; c < n; ++c) {
    const float u = (float(c) + 0.5f) * inv;
    KtRGB rgb = CheckedTexel(texel_fn(user_data, tid, u, v, inv, inv), u, v, inv);
    // Negative channels are cut to zero because a CDF must not decrease along the row.
    rgb = {rgb.r > 0 ? rgb.r : 0, rgb.g > 0 ? rgb.g : 0, rgb.b > 0 ? rgb.b : 0};
    // The stored colour is unweighted; the weight goes only into the running sum. A lookup thus
    // returns the texel's own colour, while the sampling follows colour times weight.
    row[c].rgbe = EncodeRgbe(rgb);
    const float w = map->weight_fn ? map->weight_fn(nullptr, u, v) : 1.0f;
    weight += w;
    sum += (rgb.r + rgb.g + rgb.b) * 0.33333334f * w;
    row[c].cdf = sum;
  }
  // Until Finalise runs, this array holds the plain sum of each row, not a cumulative value.
  map->marginal_cdf[r] = sum;
  map->row_weights[r] = weight;
}

// Each texel row runs the colour shader a full row of times: its scratch memory goes with the
// row, so that a million texels do not pile up in the thread's pools.
void FillRowMarked(ImportanceMap* map, int32_t r, ImportanceTexelFn texel_fn, void* user_data, uint8_t tid) {
  ThreadShadingRecord* record = ThreadRecord(tid);
  MemPool* shading = record ? record->shading_pool : nullptr;
  MemPool* sample = record ? record->sample_pool : nullptr;
  if (shading) MemPoolPushMark(shading);
  if (sample) MemPoolPushMark(sample);
  FillRow(map, r, texel_fn, user_data, tid);
  // The marks come off in the reverse order of their setting. A thread without a record or a pool
  // simply fills the row without them.
  if (sample) MemPoolPopMark(sample);
  if (shading) MemPoolPopMark(shading);
}

void FillRows(ImportanceMap* map, ImportanceTexelFn texel_fn, void* user_data, uint8_t tid) {
  const int32_t n = map->resolution;
  while (map->next_row.load(std::memory_order_relaxed) < n) {
    // With 10 rows the claims start at 0, 4 and 8 and cover 4, 4 and 2 rows. A thread that passed
    // the loop test just before the last claim gets 12, hence a count of -2, and leaves.
    const int32_t first = map->next_row.fetch_add(kRowsPerClaim, std::memory_order_relaxed);
    const int32_t count = std::min(kRowsPerClaim, n - first);
    if (count <= 0) continue;
    for (int32_t r = first; r < first + count; ++r) FillRowMarked(map, r, texel_fn, user_data, tid);
    // Counts rows that are finished, not just claimed. The release side of this addition makes
    // their cells visible to the thread that reads the full count in WaitForRows.
    map->rows_done.fetch_add(count, std::memory_order_acq_rel);
    map->rows_done.notify_all();
  }
}

void WaitForRows(ImportanceMap* map) {
  for (int32_t done = map->rows_done.load(std::memory_order_acquire); done < map->resolution;
       done = map->rows_done.load(std::memory_order_acquire))
    map->rows_done.wait(done, std::memory_order_acquire);
}

// The spread of the cell probabilities around the uniform one, and the contrast of the
// weighted cell luminances.
void MeasureSpread(ImportanceMap* map, float total) {
  const int32_t n = map->resolution;
  const float a = map->inv_resolution * map->inv_resolution;
  float sum_d2 = 0, lo = 1e30f, hi = -1e30f;
  for (int32_t r = 0; r < n; ++r) {
    const ImportanceCell* row = map->cells + size_t(r) * size_t(n);
    for (int32_t c = 0; c < n; ++c) {
      // The cells still hold running sums, so the difference of neighbours is one cell's share.
      // This must therefore run before Normalise rescales each row.
      const float x = c ? row[c].cdf - row[c - 1].cdf : row[0].cdf;
      // The deviation is relative to the uniform share a. In a 2x2 map with one lit cell, a is
      // 0.25, that cell gives d = 3 and the others -1, so the variance is 12 * 0.25 = 3 and the
      // contrast 4. An even map gives 0 for both.
      const float d = (x / total - a) / a;
      sum_d2 += d * d;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  map->variance = sum_d2 * a;
  map->contrast = (hi - lo) / (total * a);
}

void Normalise(ImportanceMap* map, float total) {
  const int32_t n = map->resolution;
  for (int32_t r = 0; r < n; ++r) {
    ImportanceCell* row = map->cells + size_t(r) * size_t(n);
    const float last = row[n - 1].cdf;
    // A black row keeps its zeros, which avoids a division by zero; it adds nothing to the
    // marginal CDF either.
    if (!(last > 0)) continue;
    for (int32_t c = 0; c < n - 1; ++c) row[c].cdf /= last;
    row[n - 1].cdf = last / last;
  }
  for (int32_t r = 0; r < n; ++r) map->marginal_cdf[r] /= total;
}

// Runs on the owning thread alone, after all rows are done. Row sums of 1 and 3 become 1 and 4
// here, and 0.25 and 1 after Normalise.
void Finalise(ImportanceMap* map) {
  const int32_t n = map->resolution;
  float total = 0, weight = 0;
  for (int32_t r = 0; r < n; ++r) {
    total += map->marginal_cdf[r];
    map->marginal_cdf[r] = total;
    weight += map->row_weights[r];
  }
  KiFree(map->row_weights);
  map->row_weights = nullptr;
  // The mean luminance under the weights, which is why the rows also summed their weights.
  map->average_energy = total / weight;
  map->variance = map->contrast = 0;
  // Written as a negation so that NaN is caught too. A black or empty map ends here with zero
  // energy and its CDFs not normalised.
  if (!(total > 0)) {
    map->average_energy = 0;
    return;
  }
  MeasureSpread(map, total);
  Normalise(map, total);
}

void Report(const ImportanceMap* map, const KtNode* node, uint64_t start) {
  const uint64_t elapsed = WallClockMicros() - start;
  TimeString text;
  text.format(elapsed, TimeString::kPadNone, 2);
  KiMsgInfo("[%s] %s: %dx%d importance map done in %s, average energy %f", TypeName(node), NodeName(node),
            map->resolution, map->resolution, text.c_str(), double(map->average_energy));
  // An entirely black map has variance 0 and gets this warning as well.
  if (map->variance < 0.1f)
    KiMsgWarning("[%s] %s: importance sampling over too homogenous image, variance = %f", TypeName(node),
                 NodeName(node), double(map->variance));
  ThreadStats* stats = GetThreadStats();
  StatAdd(stats, stats->importance_map_time, elapsed);
  const uint64_t n = uint64_t(map->resolution);
  // row_weights is left out because Finalise has already freed it.
  const uint64_t bytes = n * n * sizeof(ImportanceCell) + n * sizeof(float);
  const LightData* light = LightDataOf(node);
  if (light && light->light_kind == kLightQuad) StatAdd(stats, stats->quad_map_memory, bytes);
  if (light && light->light_kind == kLightSkydome) StatAdd(stats, stats->skydome_map_memory, bytes);
}

}  // namespace

// Returns true once the map is ready, and false when its arrays could not be allocated or when
// this thread is already filling it. Every caller helps with the rows, so concurrent callers must
// pass a texel_fn and user_data that give the same colours. The resolution and weight_fn come from
// the call that allocates.
bool ImportanceMapBuild(ImportanceMap* map, int32_t resolution, ImportanceWeightFn weight_fn,
                        ImportanceTexelFn texel_fn, const KtNode* node, void* user_data, uint8_t tid) {
  if (map->ready.load(std::memory_order_acquire)) return true;
  if (t_building.holds(map)) return false;
  const uint64_t start = WallClockMicros();
  const bool owner = !map->allocated.load(std::memory_order_acquire) && Allocate(map, resolution, weight_fn);
  if (map->failed.load(std::memory_order_acquire)) return false;
  {
    BuildingScope building(map);
    FillRows(map, texel_fn, user_data, tid);
  }
  WaitForRows(map);
  if (!owner) {
    // Full rows are not enough for the other threads: the sums become CDFs only in the owner's
    // Finalise.
    map->ready.wait(false, std::memory_order_acquire);
    return true;
  }
  Finalise(map);
  map->ready.store(true, std::memory_order_release);
  map->ready.notify_all();
  Report(map, node, start);
  return true;
}

// Picks a row from the marginal CDF with s_v, then a cell within that row with s_u. The fractions
// left over from the picks place the point inside the cell.
float ImportanceMapSample(const ImportanceMap* map, float s_u, float s_v, float* u, float* v, KtRGB* rgb) {
  const uint32_t n = uint32_t(map->resolution);
  const CdfPick<float> row = SampleCdf(map->marginal_cdf, n, s_v);
  const ImportanceCell* cells = map->cells + size_t(row.index) * n;
  const CdfPick<float> col = SampleCdf(cells, n, s_u, &ImportanceCell::cdf);
  *u = (float(col.index) + col.fraction) * map->inv_resolution;
  *v = (float(row.index) + row.fraction) * map->inv_resolution;
  if (rgb) *rgb = DecodeRgbe(cells[col.index].rgbe);
  const float w = map->weight_fn ? map->weight_fn(nullptr, *u, *v) : 1.0f;
  // Cell probability over cell area gives a density on the unit square, which is then divided by
  // the weight at the point. In an even 2x2 map with weight 1 this is 0.5 * 0.5 / 0.25 = 1.
  return row.mass * col.mass / (map->inv_resolution * map->inv_resolution * w);
}

float ImportanceMapPdf(const ImportanceMap* map, float u, float v, KtRGB* rgb) {
  const int32_t n = map->resolution;
  // The clamp puts the upper edge into the last cell: with n = 4, v = 1 gives 4 and becomes row 3.
  const int32_t r = std::clamp(int32_t(float(n) * v), 0, n - 1);
  const int32_t c = std::clamp(int32_t(float(n) * u), 0, n - 1);
  const float m_r = CdfMass(map->marginal_cdf, uint32_t(r));
  const ImportanceCell* cells = map->cells + size_t(r) * size_t(n);
  const float m_c = CdfMass(cells, uint32_t(c), &ImportanceCell::cdf);
  if (rgb) *rgb = DecodeRgbe(cells[c].rgbe);
  const float w = map->weight_fn ? map->weight_fn(nullptr, u, v) : 1.0f;
  return m_r * m_c / (map->inv_resolution * map->inv_resolution * w);
}

// Returns the map to its unbuilt state, so the next ImportanceMapBuild allocates again; key and
// reference count stay. Sampling and lookups do not take init_lock, so none may be running on this
// map.
void ImportanceMapFreeArrays(ImportanceMap* map) {
  if (!map) return;
  std::lock_guard<std::mutex> hold(map->init_lock);
  FreeArrays(map);
  map->allocated.store(false, std::memory_order_relaxed);
  map->ready.store(false, std::memory_order_relaxed);
  map->failed.store(false, std::memory_order_relaxed);
  map->stale.store(false, std::memory_order_relaxed);
  map->average_energy = map->variance = map->contrast = 0;
}

namespace {

// The process-wide cache of shared maps. It does not own them: each map lives as long as its
// references. It is never destroyed, since the lights that release their maps may go with a
// session that ends at process exit, after the destructors of the statics made before it.
struct MapCache {
  std::mutex lock;
  std::map<ImportanceMapKey, ImportanceMap*> maps;
};
MapCache& TheMapCache() {
  static MapCache* cache = new MapCache;
  return *cache;
}

}  // namespace

ImportanceMap* ImportanceMapCacheAcquire(const ImportanceMapKey& key) {
  MapCache& cache = TheMapCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  auto found = cache.maps.find(key);
  if (found != cache.maps.end()) {
    // Raised under the cache lock, which ImportanceMapRelease also holds, so a map found here
    // cannot be freed in between.
    found->second->refcount.fetch_add(1, std::memory_order_relaxed);
    return found->second;
  }
  void* block = KiMalloc(sizeof(ImportanceMap));
  if (!block) return nullptr;
  auto* map = new (block) ImportanceMap;
  map->key = key;
  map->refcount.store(1, std::memory_order_relaxed);
  try {
    cache.maps.emplace(key, map);
  } catch (const std::bad_alloc&) {
    // The map still serves its light; it is only not shared.
  }
  return map;
}

void ImportanceMapRelease(ImportanceMap* map) {
  if (!map) return;
  MapCache& cache = TheMapCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (map->refcount.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  auto found = cache.maps.find(map->key);
  // The entry under this key may be another map, made after a flush had dropped this one; that one
  // must stay.
  if (found != cache.maps.end() && found->second == map) cache.maps.erase(found);
  FreeArrays(map);
  // The map was built by placement new in a KiMalloc block, so it needs an explicit destructor
  // call and KiFree instead of delete.
  map->~ImportanceMap();
  KiFree(map);
}

// Lights keep the maps they hold, now marked stale, until they release them. Later requests for
// the same keys get new maps.
void ImportanceMapCacheFlush() {
  MapCache& cache = TheMapCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  for (auto& [key, map] : cache.maps) map->stale.store(true, std::memory_order_release);
  cache.maps.clear();
}

// Maps dropped by a flush are not counted, even while lights still hold them.
size_t ImportanceMapCacheSize() {
  MapCache& cache = TheMapCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  return cache.maps.size();
}

}  // namespace kivrel
