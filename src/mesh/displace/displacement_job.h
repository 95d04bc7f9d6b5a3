// The record that the threads displacing one mesh share, from the first entrant to the last
// participant out. Its positions become the mesh's vertex list when the mesh is finished.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki/types.h"
#include "mesh/displace/wedge_table.h"

namespace kivrel {

struct DisplacementJob {
  KtPoint* positions = nullptr;  // key-major, zeroed at creation
  int32_t thread = 0;            // the creating thread
  std::atomic<uint32_t> next_chunk{0};
  std::atomic<uint32_t> done_chunks{0};
  uint32_t chunks = 0;
  uint64_t chunk_size = 0;
  uint64_t items = 0;                  // keys x vertices
  uint64_t start_time = 0;             // 0 once the timing message is printed
  KtBBox* displaced_bounds = nullptr;  // one per key
  KtBBox* reference_bounds = nullptr;
  int32_t participants = 0;
  uint8_t non_finite = 0;
  WedgeTable wedges;
  KtMatrix* matrices = nullptr;  // per key: object to world, world to object

  ~DisplacementJob();
};

}  // namespace kivrel
