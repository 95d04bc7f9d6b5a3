// The memory categories that hosts and plug-ins account through KiAddMemUsage, kept in the
// statistics block of the calling thread under interned names.
#include <mutex>
#include <new>

#include "core/memory.h"
#include "core/stats.h"
#include "core/strings.h"

namespace kivrel {
namespace {

void AddSharedMemUsage(MemCategories& categories, KtString key, int64_t bytes) {
  StripedRWLock& lock = MemUsageLock();
  const int stripe = lock.lockShared();
  auto it = categories.map.find(key.handle());
  if (it != categories.map.end()) {
    // Entries stay until the next session begin, so the count outlives the read section.
    std::atomic<int64_t>& count = it->second;
    lock.unlockShared(stripe);
    count.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  lock.unlockShared(stripe);
  std::lock_guard<StripedRWLock> hold(lock);
  categories.map.try_emplace(key.handle(), 0).first->second.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

void KiAddMemUsage(int64_t bytes, const char* category) {
  ThreadStats* stats = GetThreadStats();
  try {
    const KtString key = InternString(category ? category : "");
    if (stats->shared)
      AddSharedMemUsage(stats->mem_categories, key, bytes);
    else
      stats->mem_categories.add(key, bytes);
  } catch (const std::bad_alloc&) {
    LogFailedAllocation(sizeof(MemCategories::Map::value_type));
  }
}
