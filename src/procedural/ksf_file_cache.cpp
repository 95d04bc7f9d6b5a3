/*
 * Keeps the session's cache behind one atomic pointer, which creation and destruction swap whole,
 * so fetching it takes no lock. Forgetting a file takes the map's lock first and the entry's mutex
 * only after releasing it. Counting goes to the render context and never touches the cache.
 */
#include "procedural/ksf_file_cache.h"

#include <atomic>

#include "context/render_context.h"

namespace kivrel {
namespace {

std::atomic<KsfFileCache*> g_cache{nullptr};

}  // namespace

KsfFileCache* TheKsfFileCache() { return g_cache.load(std::memory_order_acquire); }

void CreateKsfFileCache() {
  KsfFileCache* fresh = new KsfFileCache;
  fresh->map.max_load_factor(1.0f);
  delete g_cache.exchange(fresh, std::memory_order_acq_rel);
}

void DestroyKsfFileCache() { delete g_cache.exchange(nullptr, std::memory_order_acq_rel); }

void KsfFileCacheForget(KtString file) {
  KsfFileCache* cache = TheKsfFileCache();
  if (!cache || file.empty()) return;
  // Declared ahead of the guard on its mutex, so the guard unlocks before the entry holding that
  // mutex is freed.
  std::unique_ptr<KsfFileCacheEntry> gone;
  {
    std::lock_guard<std::mutex> hold(cache->lock);
    auto it = cache->map.find(file.handle());
    if (it == cache->map.end()) return;
    // Taking ownership first keeps the entry alive through the erase.
    gone = std::move(it->second);
    cache->map.erase(it);
  }
  // An expansion that still reads the file holds the entry's mutex: wait for it.
  std::lock_guard<std::mutex> wait(gone->mutex);
}

void KsfFileCacheCount(KsfCount what) {
  RenderContext* context = TheRenderContext();
  if (!context) return;
  KsfReference kind = KsfReference::kLoaded;
  switch (what) {
    case KsfCount::kLoaded:
      kind = KsfReference::kLoaded;
      break;
    case KsfCount::kFailed:
      kind = KsfReference::kInvalid;
      break;
    case KsfCount::kReused:
      kind = KsfReference::kReused;
      break;
    case KsfCount::kFailedReused:
      kind = KsfReference::kInvalidCached;
      break;
  }
  // Relaxed order is enough for a tally that publishes no other data.
  context->ksf_references[int(kind)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kivrel
