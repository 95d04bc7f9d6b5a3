// Universe queries: what a host or plug-in may ask of the open universe without knowing its
// layout, the iterators over nodes and node types, and the flush of cached data. The AOV
// iterator lives with the AOV registry.
#include "scene/universe_queries.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "core/memory.h"
#include "core/runtime.h"
#include "ki/math.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "scene/universe.h"

struct KtNodeEntryIterator {
  uint32_t position;  // slot of the current entry; the slot count when finished
  int32_t mask;
};

namespace kivrel {
namespace {

// Set when a texture flush came during a render, by whichever thread asked for it.
std::atomic<bool> texture_flush_pending{false};

// A flush holds it from its test of the render state to the end of its walk over the caches,
// and a render holds it while it marks itself started: so no render initialises the nodes
// whose caches a flush that saw no render is dropping.
std::mutex flush_lock;

bool SessionOpen() { return TheRuntime().active.load(std::memory_order_acquire); }

uint32_t NodeKind(const KtNode* node) {
  const KtNodeEntry* entry = NodeEntryAt(node->entry_index);
  return entry ? uint32_t(uint16_t(entry->type)) : 0;
}

bool EntryMatches(const KtNodeEntry* entry, int32_t mask) {
  return entry->type != 0 && (entry->type & mask) != 0;
}

void SeekEntry(KtNodeEntryIterator* iter) {
  const uint32_t slots = NodeEntrySlotCount();
  while (iter->position < slots && !EntryMatches(NodeEntryAt(iter->position), iter->mask)) ++iter->position;
}

void FlushTextures() {
  texture_flush_pending.store(false, std::memory_order_relaxed);
  if (const TextureFlushHook flush = TheTextureFlushHook()) flush();
}

// The bounds that the initialised root keeps in its shape record, copied as they are; the zero
// box while it has none.
KtBBox RootBounds(const KtNode* root) {
  KtBBox box = KI_BBOX_ZERO;
  if (const auto bounds = TheShapeValueHooks().parent_bounds; !bounds || !bounds(root, &box))
    return KI_BBOX_ZERO;
  return box;
}

}  // namespace

KtNodeIterator MakeNodeIterator(Universe* universe, uint32_t mask) {
  return {mask == KI_NODE_LIGHT ? &universe->lights : &universe->nodes, mask, 0, 0, 0};
}

bool NodeIteratorSeek(KtNodeIterator* iter) {
  const uint32_t size = uint32_t(iter->list->size());
  const uint32_t limit = iter->count ? std::min(iter->start + iter->count, size) : size;
  const std::vector<KtNode*>& list = *iter->list;
  for (; iter->position < limit; ++iter->position) {
    const KtNode* node = list[iter->position];
    if (node && (NodeKind(node) & iter->mask)) break;
  }
  return iter->position >= limit;
}

bool TextureFlushPending() { return texture_flush_pending.load(std::memory_order_relaxed); }

std::mutex& RenderStartLock() { return flush_lock; }

CacheFlushHook& TheLightCacheFlushHook() {
  static CacheFlushHook hook = nullptr;
  return hook;
}

CacheFlushHook& TheShapeCacheFlushHook() {
  static CacheFlushHook hook = nullptr;
  return hook;
}

TextureFlushHook& TheTextureFlushHook() {
  static TextureFlushHook hook = nullptr;
  return hook;
}

void FlushPendingTextures() {
  if (!texture_flush_pending.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(flush_lock);
  if (texture_flush_pending.load(std::memory_order_relaxed) && !RenderInProgress()) FlushTextures();
}

}  // namespace kivrel

using namespace kivrel;

KI_API bool KiUniverseIsActive() { return SessionOpen(); }

KI_API KtNode* KiUniverseGetOptions() {
  Universe* universe = SessionOpen() ? TheUniverse() : nullptr;
  return universe ? universe->options : nullptr;
}

KI_API KtNode* KiUniverseGetCamera() {
  KtNode* camera = OptionsCamera(g_options);
  return camera && NodeKind(camera) == KI_NODE_CAMERA ? camera : nullptr;
}

KI_API KtBBox KiUniverseGetSceneBounds() {
  Universe* universe = SessionOpen() ? TheUniverse() : nullptr;
  const KtNode* root = universe ? universe->root : nullptr;
  if (!root || root->state.load(std::memory_order_acquire) < uint8_t(NodeState::kInitialized))
    return KI_BBOX_ZERO;
  return RootBounds(root);
}

KI_API bool KiUniverseCacheFlush(int flags) {
  std::lock_guard<std::mutex> hold(flush_lock);
  const bool rendering = RenderInProgress();
  if (flags & KI_CACHE_TEXTURE) {
    if (rendering)
      texture_flush_pending.store(true, std::memory_order_relaxed);
    else if (!NoThrow("KiUniverseCacheFlush()", [] { FlushTextures(); }))
      return false;
  }
  if (rendering) return false;
  return NoThrow("KiUniverseCacheFlush()", [&] {
    if (const CacheFlushHook lights = TheLightCacheFlushHook()) lights(flags);
    if (const CacheFlushHook shapes = TheShapeCacheFlushHook()) shapes(flags);
  });
}

KI_API KtNodeIterator* KiUniverseGetNodeIterator(uint32_t mask) {
  Universe* universe = SessionOpen() ? TheUniverse() : nullptr;
  if (!universe) return nullptr;
  return new (std::nothrow) KtNodeIterator(MakeNodeIterator(universe, mask));
}

KI_API bool KiNodeIteratorFinished(KtNodeIterator* iter) { return !iter || NodeIteratorSeek(iter); }

KI_API KtNode* KiNodeIteratorGetNext(KtNodeIterator* iter) {
  if (!iter || NodeIteratorSeek(iter)) return nullptr;
  return (*iter->list)[iter->position++];
}

KI_API void KiNodeIteratorDestroy(KtNodeIterator* iter) { delete iter; }

KI_API KtNodeEntryIterator* KiUniverseGetNodeEntryIterator(int mask) {
  if (!SessionOpen()) return nullptr;
  auto* iter = new (std::nothrow) KtNodeEntryIterator{0, mask};
  if (iter) SeekEntry(iter);
  return iter;
}

KI_API KtNodeEntry* KiNodeEntryIteratorGetNext(KtNodeEntryIterator* iter) {
  if (KiNodeEntryIteratorFinished(iter)) return nullptr;
  KtNodeEntry* entry = NodeEntryAt(iter->position++);
  SeekEntry(iter);
  return entry;
}

KI_API bool KiNodeEntryIteratorFinished(KtNodeEntryIterator* iter) {
  return !iter || iter->position >= NodeEntrySlotCount();
}

KI_API void KiNodeEntryIteratorDestroy(KtNodeEntryIterator* iter) { delete iter; }
