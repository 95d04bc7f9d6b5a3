/*
 * Keeps one count per vertex that decides where its pairs are: up to 4 in the vertex's slot,
 * beyond that in a record of the shared overflow vector. Adding and finding both branch on that
 * count, and a vertex count of 0 makes both refuse every vertex.
 */
#include "mesh/subdiv/vertex_pair_table.h"

#include <new>

#include "mesh/mesh_buffer.h"

namespace kivrel {

bool VertexPairTable::allocate(uint64_t vertex_count) {
  clear();
  if (vertex_count == 0) return true;
  slots_ = MeshAlloc<PairSlot>(vertex_count);
  // Counts must start at 0, since they alone tell which slot entries have been written.
  counts_ = slots_ ? MeshAlloc<uint8_t>(vertex_count, true) : nullptr;
  if (!counts_) {
    clear();
    return false;
  }
  vertex_count_ = vertex_count;
  return true;
}

bool VertexPairTable::add(uint32_t vertex, uint32_t partner, uint32_t value) {
  if (vertex >= vertex_count_) return false;
  const uint8_t c = counts_[vertex];
  if (c == kMaxPairs) return false;
  PairSlot& slot = slots_[vertex];
  try {
    if (c < 4) {
      slot.partner[c] = partner;
      slot.value[c] = value;
    } else {
      // The fifth pair copies the inline four first, so the record holds the whole list in
      // insertion order.
      if (c == 4) {
        slot.overflow_index = uint32_t(overflow_.size());
        PairOverflow& moved = overflow_.emplace_back();
        moved.partners.assign(slot.partner, slot.partner + 4);
        moved.values.assign(slot.value, slot.value + 4);
      }
      PairOverflow& more = overflow_[slot.overflow_index];
      more.partners.push_back(partner);
      more.values.push_back(value);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Raised only once the pair is stored: if the move at count 4 fails, lookups still read the
  // intact inline four.
  counts_[vertex] = uint8_t(c + 1);
  return true;
}

std::optional<uint32_t> VertexPairTable::find(uint32_t vertex, uint32_t partner) const {
  if (vertex >= vertex_count_) return std::nullopt;
  const uint8_t c = counts_[vertex];
  const PairSlot& slot = slots_[vertex];
  if (c <= 4) {
    for (uint8_t i = 0; i < c; ++i)
      if (slot.partner[i] == partner) return slot.value[i];
    return std::nullopt;
  }
  const PairOverflow& more = overflow_[slot.overflow_index];
  for (size_t i = 0; i < more.partners.size(); ++i)
    if (more.partners[i] == partner) return more.values[i];
  return std::nullopt;
}

void VertexPairTable::clear() {
  FreeBlock(slots_);
  FreeBlock(counts_);
  // Swapping with an empty vector releases the capacity, which clearing would keep.
  std::vector<PairOverflow>().swap(overflow_);
  vertex_count_ = 0;
}

}  // namespace kivrel
