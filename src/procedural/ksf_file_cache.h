// The scene files that procedurals read this session: each file is read once, by the first
// procedural that names it, and every later procedural naming it is served from here, with an
// instance of that first procedural and copies of the file's lights.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ki/types.h"
#include "scene/node.h"

namespace kivrel {

struct KsfFileCacheEntry {
  uint8_t ok = 0;              // the file was read successfully
  std::vector<KtNode*> nodes;  // the procedural that read it, then the lights it made
  std::mutex mutex;            // held by the reading expansion until it ends
  KtNode* reader = nullptr;    // the procedural that read the file
};

// Keyed by the interned file name.
struct KsfFileCache {
  std::unordered_map<const char*, std::unique_ptr<KsfFileCacheEntry>> map;
  std::mutex lock;  // guards the map only
};

// The session's cache; null outside a session. Session begin makes it, session end frees it.
KsfFileCache* TheKsfFileCache();
void CreateKsfFileCache();
void DestroyKsfFileCache();
// Forgets the entry of a file name (a procedural naming it is destroyed).
void KsfFileCacheForget(KtString file);

// The render context's counters of referenced scene files.
enum class KsfCount { kLoaded, kFailed, kReused, kFailedReused };
void KsfFileCacheCount(KsfCount what);

}  // namespace kivrel
