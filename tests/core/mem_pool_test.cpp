// MemPool: 8-byte granules without gaps, chunk boundaries, marks and the reuse of chunks.
#include "core/mem_pool.h"

#include <gtest/gtest.h>

namespace kivrel {
namespace {

uint8_t* Alloc(uint64_t size, MemPool* pool) { return static_cast<uint8_t*>(MemPoolAlloc(size, pool)); }

TEST(MemPool, BlocksAreEightBytesApart) {
  MemPool* pool = MemPoolCreate(4096);
  ASSERT_NE(pool, nullptr);
  uint8_t* p0 = Alloc(1, pool);
  uint8_t* p1 = Alloc(8, pool);
  uint8_t* p2 = Alloc(0, pool);
  uint8_t* p3 = Alloc(9, pool);
  uint8_t* p4 = Alloc(8, pool);
  EXPECT_EQ(p1 - p0, 8);
  EXPECT_EQ(p2 - p1, 8);
  EXPECT_EQ(p3, p2) << "a zero-byte block takes nothing";
  EXPECT_EQ(p4 - p3, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p0) % 8, 0u);
  MemPoolDestroy(pool);
  MemPoolDestroy(nullptr);
}

TEST(MemPool, ChunkBoundaries) {
  MemPool* pool = MemPoolCreate(512 * 1024);
  const uint64_t created = pool->total_bytes;
  EXPECT_EQ(created, sizeof(MemPool) + 4096 + 32) << "the first chunk is small";
  uint8_t* first = Alloc(8, pool);
  for (int i = 1; i < 511; ++i) Alloc(8, pool);  // 4088 bytes in the first chunk
  EXPECT_EQ(pool->current, pool->first);
  uint8_t* next = Alloc(8, pool);  // would end exactly at the chunk's end
  EXPECT_NE(pool->current, pool->first);
  EXPECT_NE(next, first + 4088);
  EXPECT_EQ(pool->current->end - pool->current->start, 512 * 1024);
  EXPECT_EQ(pool->total_bytes, created + 512 * 1024 + 32);

  const uint64_t before_big = pool->total_bytes;
  Alloc(1024 * 1024 + 3, pool);  // larger than a chunk: a chunk of exactly its rounded size
  EXPECT_EQ(pool->current->end - pool->current->start, 1024 * 1024 + 8);
  EXPECT_EQ(pool->total_bytes, before_big + 1024 * 1024 + 8 + 32);
  MemPoolDestroy(pool);
}

TEST(MemPool, PoppingAMarkReusesTheChunks) {
  MemPool* pool = MemPoolCreate(64 * 1024);
  Alloc(24, pool);
  MemPoolPushMark(pool);
  uint8_t* after_mark = Alloc(16, pool);
  for (int i = 0; i < 1024 * 1024 / 64; ++i) Alloc(64, pool);  // several chunks
  const uint64_t held = pool->total_bytes;
  MemPoolPopMark(pool);
  EXPECT_EQ(Alloc(16, pool), after_mark);
  for (int i = 0; i < 1024 * 1024 / 64; ++i) Alloc(64, pool);
  EXPECT_EQ(pool->total_bytes, held) << "the walk reuses the chunks it left";

  // A request larger than the reused chunk grows that chunk in place.
  MemPoolPushMark(pool);
  MemPoolPopMark(pool);
  MemPoolPopMark(pool);  // no mark left: nothing happens
  MemPool* p2 = MemPoolCreate(64 * 1024);
  MemPoolPushMark(p2);
  Alloc(4000, p2);
  Alloc(100, p2);  // a second chunk of 64 KiB
  MemPoolPopMark(p2);
  const uint64_t before = p2->total_bytes;
  Alloc(4000, p2);
  Alloc(200 * 1024, p2);  // the second chunk grows to 200 KiB
  EXPECT_EQ(p2->total_bytes, before + (200 - 64) * 1024);
  EXPECT_EQ(p2->current, p2->first->next);
  MemPoolDestroy(p2);
  MemPoolDestroy(pool);
}

TEST(MemPool, ScopesNest) {
  MemPool* pool = MemPoolCreate(4096);
  uint8_t* start = Alloc(8, pool);
  {
    MemPoolScope outer(pool);
    Alloc(100, pool);
    {
      MemPoolScope inner(pool);
      Alloc(100, pool);
    }
    EXPECT_EQ(pool->mark_top, 0);
  }
  EXPECT_EQ(pool->mark_top, -1);
  EXPECT_EQ(Alloc(8, pool), start + 8);
  MemPoolDestroy(pool);
}

}  // namespace
}  // namespace kivrel
