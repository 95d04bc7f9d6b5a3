// The walks behind the universe iterators, and the texture flush that a render defers. Session
// end, the cache flush and the scene writer walk the nodes the way the exported iterator does.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ki/universe.h"

struct KtNodeIterator {
  const std::vector<KtNode*>* list;  // the universe's lights for the mask KI_NODE_LIGHT, else its nodes
  uint32_t mask;                     // node kinds wanted
  uint32_t position;                 // the next candidate
  uint32_t start;                    // with count, bounds the walk
  uint32_t count;                    // 0: to the end of the list
};

namespace kivrel {

struct Universe;

// An iterator over the universe's lists, on the stack; no session check.
KtNodeIterator MakeNodeIterator(Universe* universe, uint32_t mask);
// Moves to the next node of a wanted kind; true when the walk is over.
bool NodeIteratorSeek(KtNodeIterator* iter);

// True when a texture flush was asked for during a render and is still to be done.
bool TextureFlushPending();
// Does a pending texture flush unless a render is in progress; render end and session end
// call it.
void FlushPendingTextures();
// Held by render setup while it moves the render state from 0 to running, and by a cache
// flush over its test of that state and its walk, so that the two never overlap.
std::mutex& RenderStartLock();

// The families above the scene that keep caches of their own (the importance maps of lights)
// register their part of KiUniverseCacheFlush here; it runs only outside a render, with the
// flag bits of the call.
using CacheFlushHook = void (*)(int flags);
CacheFlushHook& TheLightCacheFlushHook();
// The shapes' part: the direct-diffuse caches of curves.
CacheFlushHook& TheShapeCacheFlushHook();
// Texture access registers here how the whole texture cache is dropped.
using TextureFlushHook = void (*)();
TextureFlushHook& TheTextureFlushHook();

}  // namespace kivrel
