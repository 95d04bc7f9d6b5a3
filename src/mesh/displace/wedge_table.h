// The wedges of every vertex of a prepared mesh: the triangles around it, one entry per polygon,
// grouped by the uv index of the vertex's corner there. Consecutive entries of one uv index form
// a wedge, the part of the surface around the vertex that shares one texture coordinate.
#pragma once

#include <cstdint>
#include <span>

namespace kivrel {

struct PolyMesh;

struct WedgeEntry {
  uint32_t triangle;  // a triangle of the polygon that has the vertex as a corner
  uint32_t face;      // the polygon
  uint32_t uv;        // uv index of the vertex's corner there; kNoUv without uvs
};

// The entries of all vertices in one block, vertex by vertex, each vertex's sorted by uv index
// with equal ones in the order the faces come (quads first, then the other triangles).
class WedgeTable {
 public:
  WedgeTable() = default;
  ~WedgeTable();
  WedgeTable(const WedgeTable&) = delete;
  WedgeTable& operator=(const WedgeTable&) = delete;

  // False (after the allocation message) when memory runs out.
  bool build(const PolyMesh* mesh);
  std::span<const WedgeEntry> entries(uint32_t vertex) const {
    return {entries_ + offsets_[vertex], entries_ + offsets_[vertex + 1]};
  }

 private:
  void add(uint32_t vertex, const WedgeEntry& e);
  template <class Visit>
  void visitCorners(const PolyMesh* mesh, const Visit& visit);

  uint64_t* offsets_ = nullptr;  // vertex count + 1
  uint32_t* filled_ = nullptr;   // per vertex while building
  uint32_t* last_face_ = nullptr;
  WedgeEntry* entries_ = nullptr;
  uint32_t vertices_ = 0;
};

}  // namespace kivrel
