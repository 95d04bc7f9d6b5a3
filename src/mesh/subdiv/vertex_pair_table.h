// A map from a vertex to a short list of (partner vertex, value) pairs: the edge and crease
// lookups of a subdivision level. Four pairs live inline in the vertex's slot, which covers
// every vertex of valence 4 or less without a second allocation; the fifth moves them to an
// overflow record of the vertex. A vertex holds at most 255 pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kivrel {

class VertexPairTable {
 public:
  static constexpr uint32_t kMaxPairs = 255;

  VertexPairTable() = default;
  VertexPairTable(const VertexPairTable&) = delete;
  VertexPairTable& operator=(const VertexPairTable&) = delete;
  ~VertexPairTable() { clear(); }

  // Empties the table and makes room for `vertex_count` vertices. False, with the allocation
  // error logged and the table left empty, when the blocks cannot be had.
  bool allocate(uint64_t vertex_count);
  // Appends a pair to the vertex; false when it already holds 255 pairs, lies beyond the table
  // or its overflow record cannot grow.
  bool add(uint32_t vertex, uint32_t partner, uint32_t value);
  // The value of the vertex's first pair with this partner, in insertion order.
  std::optional<uint32_t> find(uint32_t vertex, uint32_t partner) const;
  // Frees the slot, count and overflow storage; the table holds no vertex afterwards.
  void clear();

  uint64_t vertexCount() const { return vertex_count_; }

 private:
  struct PairSlot {
    uint32_t partner[4];
    uint32_t value[4];
    uint32_t overflow_index;
  };
  struct PairOverflow {
    std::vector<uint32_t> partners;
    std::vector<uint32_t> values;
  };

  PairSlot* slots_ = nullptr;
  std::vector<PairOverflow> overflow_;
  uint8_t* counts_ = nullptr;
  uint64_t vertex_count_ = 0;
};

}  // namespace kivrel
