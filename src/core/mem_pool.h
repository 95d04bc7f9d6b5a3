// A bump allocator over a chain of chunks. Blocks are taken by advancing a cursor, given back
// in bulk by returning to a mark, and freed all at once with the pool. One thread uses a pool
// at a time; per-thread pools hold the shading scratch memory of rendering.
#pragma once

#include <cstdint>

namespace kivrel {

// A chunk header; the chunk's data follows it.
struct MemChunk {
  MemChunk* next;  // null at the end of the chain
  uint8_t* start;  // first data byte, right after the header
  uint8_t* cursor;
  uint8_t* end;  // one past the last byte
};
static_assert(sizeof(MemChunk) == 32);

struct MemPool {
  static constexpr int kMaxMarks = 1024;

  struct Mark {
    MemChunk* chunk;
    uint8_t* cursor;
  };

  MemChunk* first;
  MemChunk* current;
  uint64_t chunk_size;   // data size of every chunk after the first
  int32_t mark_top;      // -1 when no mark is set
  uint64_t total_bytes;  // the control block and every chunk, headers included
  Mark marks[kMaxMarks];
};

// A pool whose first chunk holds min(chunk_size, 4096) bytes; null when it cannot be made.
MemPool* MemPoolCreate(uint64_t chunk_size);
// Requests beyond this cannot be rounded and given a header without overflowing.
constexpr uint64_t kMemPoolLargestRequest = uint64_t(1) << 62;

// The rest of MemPoolAlloc: a block that does not fit the current chunk, a request too large
// to round, or a null pool.
void* MemPoolAllocSlow(uint64_t size, MemPool* pool);

// size bytes rounded up to a multiple of 8, 8-byte aligned, valid until the pool is popped
// below it or destroyed; null (after the allocator's message) when no chunk can be had.
// Shading takes many small blocks per hit, so the common case is inline in the caller: the
// block fits the current chunk, and the cursor moves. A block never ends exactly at its
// chunk's end, so the cursor always points into the chunk.
inline void* MemPoolAlloc(uint64_t size, MemPool* pool) {
  if (pool && size < kMemPoolLargestRequest) [[likely]] {
    MemChunk* c = pool->current;
    const uint64_t s = (size + 7) & ~uint64_t(7);
    if (uint64_t(c->end - c->cursor) > s) [[likely]] {
      uint8_t* block = c->cursor;
      c->cursor += s;
      return block;
    }
  }
  return MemPoolAllocSlow(size, pool);
}
// Marks nest; a pop gives back everything taken since the matching push. Marks deeper than
// kMaxMarks are counted but not recorded, so their pops give nothing back.
// Every traced ray opens a mark, so both are inline in the caller.
inline void MemPoolPushMark(MemPool* pool) {
  if (!pool) return;
  const int32_t top = ++pool->mark_top;
  if (top < MemPool::kMaxMarks) pool->marks[top] = {pool->current, pool->current->cursor};
}

inline void MemPoolPopMark(MemPool* pool) {
  if (!pool || pool->mark_top < 0) return;
  const int32_t top = pool->mark_top--;
  if (top >= MemPool::kMaxMarks) return;
  const MemPool::Mark& mark = pool->marks[top];
  pool->current = mark.chunk;
  pool->current->cursor = mark.cursor;
}
// Frees every chunk and the pool; null is ignored.
void MemPoolDestroy(MemPool* pool);

// Opens a mark for a scope and pops it when the scope ends, however it ends.
class MemPoolScope {
 public:
  explicit MemPoolScope(MemPool* pool) : pool_(pool) { MemPoolPushMark(pool_); }
  ~MemPoolScope() { MemPoolPopMark(pool_); }
  MemPoolScope(const MemPoolScope&) = delete;
  MemPoolScope& operator=(const MemPoolScope&) = delete;

 private:
  MemPool* pool_;
};

}  // namespace kivrel
