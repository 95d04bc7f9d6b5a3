/*
 * Lists, for each vertex, the polygon corners that meet there, sorted by uv index so that corners
 * sharing a uv lie next to each other. The lists share one array, with offsets marking where each
 * begins. build walks the mesh twice with the same visitor, first to count and then to fill, so
 * both walks must visit the same corners.
 */
#include "mesh/displace/wedge_table.h"

#include "ki/memory.h"
#include "mesh/displace/displace.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "scene/packed_idx_reader.h"

namespace kivrel {

namespace {

template <class T>
T* AllocArray(uint64_t n) {
  return static_cast<T*>(KiMalloc_func(n * sizeof(T), __FILE__, __LINE__, "WedgeTable"));
}

constexpr uint32_t kNoFace = 0xFFFFFFFFu;

}  // namespace

WedgeTable::~WedgeTable() {
  KiFree(offsets_);
  KiFree(filled_);
  KiFree(last_face_);
  KiFree(entries_);
}

// Calls visit(vertex, entry) for every corner of every polygon, once per polygon and vertex:
// the triangles of a polygon are consecutive, so a repeat is the vertex's last entry.
template <class Visit>
void WedgeTable::visitCorners(const PolyMesh* mesh, const Visit& visit) {
  const PackedIdxReader vidxs(mesh->vidxs), uvidxs(mesh->uvidxs);
  const bool uvs = mesh->uvidxs && mesh->num_uvs;
  // Quads come first: all triangles pair up into quads when the face size is 4, and in a mixed
  // mesh (size 0) those before first_tri_triangle do.
  const uint32_t quads = mesh->face_size == 4   ? mesh->num_triangles / 2
                         : mesh->face_size == 0 ? mesh->first_tri_triangle / 2
                                                : 0;
  // Reset on each walk. Otherwise a vertex whose last face from the first walk comes up again
  // would be skipped, and its list would hold fewer entries than were counted.
  for (uint32_t v = 0; v < vertices_; ++v) last_face_[v] = kNoFace;
  for (uint32_t q = 0; q < quads; ++q)
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t c = 4 * q + i;
      // Quad q consists of triangles 2q and 2q + 1, and its fourth corner is assigned to the
      // second. Quad 5 has corners 20 to 23, with triangles 10, 10, 10 and 11.
      visit(vidxs[c], WedgeEntry{2 * q + (i == 3), q, uvs ? uvidxs[c] : kNoUv});
    }
  const MeshIndex index(mesh);
  for (uint32_t t = 2 * quads; t < mesh->num_triangles; ++t) {
    MeshTriangle tri;
    TriangleLoadIndices(index, t, &tri);
    const uint32_t face = index.triangleFace(t);
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t v = tri.vertices[i];
      if (last_face_[v] == face) continue;
      last_face_[v] = face;
      visit(v, WedgeEntry{t, face, uvs ? uvidxs[tri.corners[i]] : kNoUv});
    }
  }
}

bool WedgeTable::build(const PolyMesh* mesh) {
  vertices_ = mesh->num_vertices;
  offsets_ = AllocArray<uint64_t>(uint64_t(vertices_) + 1);
  filled_ = AllocArray<uint32_t>(vertices_ + uint64_t(1));
  last_face_ = AllocArray<uint32_t>(vertices_ + uint64_t(1));
  if (!offsets_ || !filled_ || !last_face_) return false;
  for (uint32_t v = 0; v < vertices_; ++v) filled_[v] = 0;
  visitCorners(mesh, [&](uint32_t v, const WedgeEntry&) {
    // Indices beyond the vertex count are ignored here and in the second walk alike, which keeps
    // counts and entries in step.
    if (v < vertices_) ++filled_[v];
  });
  offsets_[0] = 0;
  for (uint32_t v = 0; v < vertices_; ++v) {
    // Counts of 2, 0, 3 give offsets 0, 2, 2, 5; equal neighbours mean an empty list. The count is
    // then zeroed to serve as the fill position in add.
    offsets_[v + 1] = offsets_[v] + filled_[v];
    filled_[v] = 0;
  }
  entries_ = AllocArray<WedgeEntry>(offsets_[vertices_] + 1);
  if (!entries_) return false;
  visitCorners(mesh, [&](uint32_t v, const WedgeEntry& e) {
    if (v < vertices_) add(v, e);
  });
  KiFree(filled_);
  KiFree(last_face_);
  filled_ = last_face_ = nullptr;
  return true;
}

// Inserted before the first entry of a larger uv index, so equal ones keep their order.
void WedgeTable::add(uint32_t vertex, const WedgeEntry& e) {
  WedgeEntry* list = entries_ + offsets_[vertex];
  uint32_t i = filled_[vertex]++;
  for (; i > 0 && list[i - 1].uv > e.uv; --i) list[i] = list[i - 1];
  list[i] = e;
}

}  // namespace kivrel
