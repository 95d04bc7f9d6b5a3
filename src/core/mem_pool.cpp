/*
 * Builds a memory pool, moves it on to another chunk when a block does not fit, and frees it.
 * Chunks form a linked list through headers at the front of their own memory, and current divides
 * it: chunks up to there may hold live blocks, those after it are spare. The slow path takes the
 * next spare chunk before it appends one, so a popped pool reuses memory first.
 */
#include "core/mem_pool.h"

#include <cstring>

#include "core/memory.h"
#include "ki/memory.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

constexpr uint64_t kHeader = sizeof(MemChunk);
constexpr uint64_t kFirstChunkLimit = 4096;

void InitChunk(MemChunk* chunk, uint64_t block_bytes) {
  chunk->next = nullptr;
  chunk->start = reinterpret_cast<uint8_t*>(chunk) + kHeader;
  chunk->cursor = chunk->start;
  chunk->end = reinterpret_cast<uint8_t*>(chunk) + block_bytes;
}

MemChunk* NewChunk(uint64_t data_bytes) {
  auto* chunk = static_cast<MemChunk*>(KiMalloc_func(data_bytes + kHeader, "?", 0, "?"));
  if (chunk) InitChunk(chunk, data_bytes + kHeader);
  return chunk;
}

uint64_t Capacity(const MemChunk* c) { return uint64_t(c->end - c->start); }
uint64_t BlockBytes(const MemChunk* c) { return Capacity(c) + kHeader; }

// The chunk after current, left from before a pop, made large enough for s bytes in place.
MemChunk* ReuseNext(MemPool* pool, uint64_t s) {
  MemChunk* n = pool->current->next;
  // Growing may move the chunk. Nothing after current holds a live block or is named by a recorded
  // mark, and the header's next pointer is copied along, so the rest of the chain stays attached.
  if (Capacity(n) < s) {
    const uint64_t old_bytes = BlockBytes(n);
    auto* grown = static_cast<MemChunk*>(KiRealloc_func(n, s + kHeader, "?", 0, "?"));
    if (!grown) return nullptr;
    grown->start = reinterpret_cast<uint8_t*>(grown) + kHeader;
    grown->end = reinterpret_cast<uint8_t*>(grown) + s + kHeader;
    pool->current->next = grown;
    pool->total_bytes += s + kHeader - old_bytes;
    n = grown;
  }
  n->cursor = n->start;
  return n;
}

MemChunk* AppendChunk(MemPool* pool, uint64_t s) {
  // With a chunk_size of 65536, a request for 100001 bytes arrives as s = 100008 and gets a chunk
  // of that size; one for 5000 gets 65536.
  MemChunk* chunk = NewChunk(pool->chunk_size > s ? pool->chunk_size : s);
  if (!chunk) return nullptr;
  pool->total_bytes += BlockBytes(chunk);
  pool->current->next = chunk;
  return chunk;
}

}  // namespace

MemPool* MemPoolCreate(uint64_t chunk_size) {
  auto* pool = static_cast<MemPool*>(AllocAligned(sizeof(MemPool), 64));
  if (!pool) {
    KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", sizeof(MemPool), 64L, "?", "?",
               0);
    return nullptr;
  }
  std::memset(pool, 0, sizeof(MemPool));
  MemChunk* first = NewChunk(chunk_size < kFirstChunkLimit ? chunk_size : kFirstChunkLimit);
  if (!first) {
    FreeAligned(pool);
    return nullptr;
  }
  pool->first = pool->current = first;
  pool->chunk_size = chunk_size;
  pool->mark_top = -1;
  pool->total_bytes = sizeof(MemPool) + BlockBytes(first);
  return pool;
}

void* MemPoolAllocSlow(uint64_t size, MemPool* pool) {
  if (!pool) return nullptr;
  if (size >= kMemPoolLargestRequest) return KiMalloc_func(size, "?", 0, "?");  // fails and says so
  // The block does not fit the current chunk: it goes to the start of the next one.
  const uint64_t s = (size + 7) & ~uint64_t(7);
  MemChunk* c = pool->current;
  MemChunk* next = c->next ? ReuseNext(pool, s) : AppendChunk(pool, s);
  if (!next) return nullptr;
  pool->current = next;
  next->cursor = next->start + s;
  return next->start;
}

void MemPoolDestroy(MemPool* pool) {
  if (!pool) return;
  for (MemChunk* c = pool->first; c;) {
    // The link lies inside the block about to be freed, so it is read first.
    MemChunk* next = c->next;
    KiFree_func(c);
    c = next;
  }
  FreeAligned(pool);
}

}  // namespace kivrel
