// The shading scratch pattern of a pool: a scope per shading point, a handful of small blocks
// in it, and the scope's pop giving them all back.
#include <benchmark/benchmark.h>

#include "core/mem_pool.h"

namespace {

using namespace kivrel;

void BM_MemPoolScopeOf16Blocks(benchmark::State& state) {
  MemPool* pool = MemPoolCreate(64 * 1024);
  for (auto _ : state) {
    MemPoolScope scope(pool);
    for (uint64_t i = 0; i < 16; ++i) benchmark::DoNotOptimize(MemPoolAlloc(24 + 8 * (i & 3), pool));
  }
  MemPoolDestroy(pool);
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_MemPoolScopeOf16Blocks);

}  // namespace
