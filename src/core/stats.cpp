// Per-thread statistics blocks: creation, reset, merge, and how a thread finds its block.
#include "core/stats.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "core/log.h"
#include "core/memory.h"
#include "core/scheduler.h"
#include "core/sysinfo.h"

namespace kivrel {

void LargestMeshes::note(KtString name, uint32_t triangles, bool nurbs) {
  if (triangles == 0) return;
  int at = 0;
  for (; at < kCount && entries[at].triangles >= triangles; ++at)
    if (entries[at].name == name) return;
  if (at == kCount) return;
  // Below the insertion point the mesh may be listed with fewer triangles (a later render
  // made more of it); that entry gives way, so that a mesh is listed once.
  int end = kCount - 1;
  for (int i = at; i < kCount; ++i)
    if (entries[i].name == name && entries[i].triangles > 0) end = i;
  for (int i = end; i > at; --i) entries[i] = entries[i - 1];
  entries[at] = {name, triangles, nurbs};
}

void LargestMeshes::merge(LargestMeshes& into, const LargestMeshes& from) {
  for (const Entry& e : from.entries)
    if (e.triangles) into.note(e.name, e.triangles, e.nurbs);
}

MemCategories::MemCategories() : map(10) { map.max_load_factor(1.0f); }

void MemCategories::add(KtString category, int64_t bytes) {
  std::atomic<int64_t>& count = map.try_emplace(category.handle(), 0).first->second;
  // Only the owner writes this map, so a plain read and write of the count suffice.
  count.store(count.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

int64_t MemCategories::get(KtString category) const {
  auto it = map.find(category.handle());
  return it == map.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

void MemCategories::merge(MemCategories& into, const MemCategories& from) {
  for (const auto& [name, count] : from.map)
    into.add(KtString::fromHandle(name), count.load(std::memory_order_relaxed));
}

ThreadStats* ThreadStats::create(bool shared) {
  void* block = AllocAligned(sizeof(ThreadStats), alignof(ThreadStats));
  ThreadStats* stats = nullptr;
  if (block) {
    try {
      stats = new (block) ThreadStats;
    } catch (const std::bad_alloc&) {
      FreeAligned(block);
    }
  }
  if (!stats) {
    LogFailedAllocation(sizeof(ThreadStats));
    return nullptr;
  }
  stats->reset();
  stats->shared = shared;
  return stats;
}

void ThreadStats::destroy(ThreadStats* block) {
  if (!block) return;
  block->~ThreadStats();
  FreeAligned(block);
}

void ThreadStats::mergeFrom(ThreadStats& from) {
  for (ShaderCallRecord& r : from.shader_calls_by_depth) r.settleTotal();
  from.hair_cache_shader_calls.settleTotal();
  ThreadStats& into = *this;
  // Other threads may add a category to the shared block's map while the report sums; its
  // readers hold the reader lock, which keeps writers out of the map.
  const int stripe = from.shared ? MemUsageLock().lockShared() : -1;
  KI_THREAD_STATS_FIELDS(KI_STATS_MERGE)
  if (stripe >= 0) MemUsageLock().unlockShared(stripe);
}

namespace {

// Where a thread counts when its own block could not be made at load.
ThreadStats* FallbackBlock() {
  static ThreadStats* block = [] {
    static ThreadStats fallback;
    fallback.reset();
    fallback.shared = true;
    return &fallback;
  }();
  return block;
}

}  // namespace

ThreadStats* GetThreadStats() {
  const int slot = CurrentWorkerIndex();
  ThreadStats* const* blocks = TheRuntime().thread_stats;
  ThreadStats* block = blocks[unsigned(slot) < unsigned(kMaxWorkers) ? slot : kSharedStatsBlock];
  if (block) [[likely]]
    return block;
  return blocks[kSharedStatsBlock] ? blocks[kSharedStatsBlock] : FallbackBlock();
}

void CreateSharedThreadStats() {
  ThreadStats*& shared = TheRuntime().thread_stats[kSharedStatsBlock];
  if (!shared) shared = ThreadStats::create(true);
}

void CreateWorkerThreadStats(int slot) {
  ThreadStats*& block = TheRuntime().thread_stats[slot];
  if (!block) block = ThreadStats::create();
}

void ResetAllThreadStats() {
  for (ThreadStats* block : TheRuntime().thread_stats)
    if (block) block->reset();
}

void FreeAllThreadStats() {
  for (ThreadStats*& block : TheRuntime().thread_stats) {
    ThreadStats::destroy(block);
    block = nullptr;
  }
}

ThreadStats* SumAllThreadStats() {
  ThreadStats* total = ThreadStats::create();
  if (!total) return nullptr;
  for (ThreadStats* block : TheRuntime().thread_stats)
    if (block) total->mergeFrom(*block);
  return total;
}

void NoteSharedPeakMemory(uint64_t bytes) {
  if (ThreadStats* shared = TheRuntime().thread_stats[kSharedStatsBlock])
    StatMax(shared, shared->peak_memory, bytes);
}

void SamplePeakMemory() {
  static std::atomic<uint64_t> faults_seen{0};
  static std::atomic<uint64_t> process_peak{0};
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    const uint64_t faults = uint64_t(usage.ru_minflt) + uint64_t(usage.ru_majflt);
    if (faults > faults_seen.exchange(faults, std::memory_order_relaxed)) {
      uint64_t peak = std::max(GetUsedMemory(), uint64_t(usage.ru_maxrss) * 1024);
      for (uint64_t seen = process_peak.load(std::memory_order_relaxed); peak > seen;)
        if (process_peak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) break;
    }
  }
  if (ThreadStats* s = GetThreadStats())
    StatMax(s, s->peak_memory, process_peak.load(std::memory_order_relaxed));
}

}  // namespace kivrel
