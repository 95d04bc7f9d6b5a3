// Merging of packed mesh values (normals, texture coordinates) whose bits are equal. A value
// table holds `keys` blocks of `count` 32-bit values (entry j of key k at k * count + j); an
// index array names one entry per corner. After the merge every distinct tuple of values
// across the keys that an index names is held once, unreferenced entries are gone and the
// index array is re-packed at the narrowest width for the new count.
#pragma once

#include <cstdint>

#include "scene/packed_idx_array.h"

namespace kivrel {

enum class DedupeMethod : uint8_t {
  kAuto,  // sort up to kDedupeSortLimit indices, hash beyond
  kSort,  // finds every duplicate
  kHash,  // linear; with several keys it may keep apart duplicates that one bucket interleaves
};
constexpr uint32_t kDedupeSortLimit = 100000;

// Rewrites values, count and indices when that lowers count; does nothing for a null table,
// an index array that is empty or views another array's data, or when nothing would be
// gained. False only after an allocation failure, which leaves all three unchanged.
bool DedupePackedValues(uint32_t*& values, uint32_t& count, uint32_t keys, PackedIdxArray*& indices,
                        DedupeMethod method = DedupeMethod::kAuto);

}  // namespace kivrel
