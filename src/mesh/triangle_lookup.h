// The triangle numbering of a prepared mesh turned back into corners, faces and polygons. The
// leaf tests, the hit shading, the user-data lookups, the mesh queries and the mesh light all
// come through here, so they agree with the numbering by construction.
#pragma once

#include <cstdint>

#include "mesh/polymesh.h"
#include "scene/packed_idx_reader.h"

namespace kivrel {

// The triangle of a shading point, loaded once for every method that asks about it.
struct MeshTriangle {
  const PolyMesh* mesh;
  uint32_t first_corner;  // of the triangle's polygon (its face)
  uint32_t triangle;
  uint32_t corners[3];   // positions in the per-corner arrays
  uint32_t vertices[3];  // vertex indices of those corners
};

// The local corners of entry j of a triangulation table.
inline void DecodePolygonTriangleCorners(const uint8_t* table, uint8_t mode, uint32_t j, uint32_t out[3]) {
  const uint32_t s = 3 * j;
  switch (mode) {
    case 0:
      for (uint32_t i = 0; i < 3; ++i) out[i] = i;
      return;
    case 1:
      for (uint32_t i = 0, p = s; i < 3; ++i, ++p) out[i] = (table[p >> 2] >> (6 - 2 * (p & 3))) & 3u;
      return;
    case 2:
      for (uint32_t i = 0, p = s; i < 3; ++i, ++p) out[i] = (table[p >> 1] >> ((p & 1) ? 0 : 4)) & 15u;
      return;
    case 3:
      for (uint32_t i = 0; i < 3; ++i) out[i] = table[s + i];
      return;
    case 4:
      for (uint32_t i = 0, p = s; i < 3; ++i, ++p)
        out[i] = uint32_t(table[2 * p]) | uint32_t(table[2 * p + 1]) << 8;
      return;
    default:
      for (uint32_t i = 0; i < 3; ++i) out[i] = 0;
      return;
  }
}

// The lookups over readers of the mesh's index arrays. Made once where many triangles are
// looked up (leaf tests, normals); the free functions below make the reader they need on the
// spot, and only polygon triangles need one at all.
struct MeshIndex {
  const PolyMesh* mesh = nullptr;
  PackedIdxReader vidxs, ngon_tri_base, ngon_tri_face;

  MeshIndex() = default;
  explicit MeshIndex(const PolyMesh* m)
      : mesh(m), vidxs(m->vidxs), ngon_tri_base(m->ngon_tri_base), ngon_tri_face(m->ngon_tri_face) {}

  // The corner positions of triangle t (below num_triangles; not checked).
  void triangleCorners(uint32_t t, uint32_t corners[3]) const {
    Corners(mesh, t, corners, Held{ngon_tri_base});
  }
  uint32_t triangleFace(uint32_t t) const { return Face(mesh, t, Held{ngon_tri_face}); }
  uint32_t faceCornerOffset(uint32_t t) const { return CornerOffset(mesh, t, Held{ngon_tri_base}); }

  // A reader already made, in the shape of the on-the-spot makers of the free functions.
  struct Held {
    const PackedIdxReader& r;
    const PackedIdxReader& operator()() const { return r; }
  };

  template <class Base>
  static void Corners(const PolyMesh* m, uint32_t t, uint32_t corners[3], const Base& base) {
    const uint32_t n = m->face_size;
    if (n == 4 || (n == 0 && t < m->first_tri_triangle)) {
      const uint32_t b = (2 * t) & ~3u, odd = t & 1u;
      corners[0] = b;
      corners[1] = b + 1 + odd;
      corners[2] = b + 2 + odd;
      return;
    }
    uint32_t b;
    if (n == 3 || (n == 0 && t < m->first_ngon_triangle)) {
      b = n == 3 ? 3 * t : 3 * (t - m->first_tri_triangle) + 2 * m->first_tri_triangle;
      for (uint32_t i = 0; i < 3; ++i) corners[i] = b + i;
      return;
    }
    b = n == 0 ? base()[t - m->first_ngon_triangle] : t / (n - 2) * n;
    uint32_t local[3];
    DecodePolygonTriangleCorners(m->tri_corners, m->tri_corners_mode, t - m->first_ngon_triangle, local);
    for (int i = 0; i < 3; ++i) corners[i] = b + local[i];
  }

  template <class Faces>
  static uint32_t Face(const PolyMesh* m, uint32_t t, const Faces& faces) {
    switch (m->face_size) {
      case 4:
        return t / 2;
      case 3:
        return t;
      case 0:
        if (t < m->first_tri_triangle) return t / 2;
        if (t < m->first_ngon_triangle) return t - m->first_tri_triangle + m->first_tri_triangle / 2;
        return faces()[t - m->first_ngon_triangle];
      default:
        return t / (m->face_size - 2u);
    }
  }

  template <class Base>
  static uint32_t CornerOffset(const PolyMesh* m, uint32_t t, const Base& base) {
    switch (m->face_size) {
      case 4:
        return (2 * t) & ~3u;
      case 3:
        return 3 * t;
      case 0:
        if (t < m->first_tri_triangle) return (2 * t) & ~3u;
        if (t < m->first_ngon_triangle) return 3 * (t - m->first_tri_triangle) + 2 * m->first_tri_triangle;
        return base()[t - m->first_ngon_triangle];
      default:
        return t / (m->face_size - 2u) * m->face_size;
    }
  }
};

// The corner positions of triangle t (below num_triangles; not checked).
inline void PolyMeshTriangleCorners(const PolyMesh* m, uint32_t t, uint32_t corners[3]) {
  MeshIndex::Corners(m, t, corners, [m] { return PackedIdxReader(m->ngon_tri_base); });
}

// The face (after preparation's reorder) that owns triangle t.
inline uint32_t PolyMeshTriangleFace(const PolyMesh* m, uint32_t t) {
  return MeshIndex::Face(m, t, [m] { return PackedIdxReader(m->ngon_tri_face); });
}

// The corner offset of the face that owns triangle t.
inline uint32_t PolyMeshFaceCornerOffset(const PolyMesh* m, uint32_t t) {
  return MeshIndex::CornerOffset(m, t, [m] { return PackedIdxReader(m->ngon_tri_base); });
}

// Fills the cache for triangle t of the mesh.
inline void TriangleLoadIndices(const PolyMesh* m, uint32_t t, MeshTriangle* c) {
  c->mesh = m;
  c->triangle = t;
  c->first_corner = PolyMeshFaceCornerOffset(m, t);
  PolyMeshTriangleCorners(m, t, c->corners);
  const PackedIdxReader vidxs(m->vidxs);
  for (int i = 0; i < 3; ++i) c->vertices[i] = vidxs[c->corners[i]];
}

// The same from readers already made.
inline void TriangleLoadIndices(const MeshIndex& index, uint32_t t, MeshTriangle* c) {
  c->mesh = index.mesh;
  c->triangle = t;
  c->first_corner = index.faceCornerOffset(t);
  index.triangleCorners(t, c->corners);
  for (int i = 0; i < 3; ++i) c->vertices[i] = index.vidxs[c->corners[i]];
}

// The corner count of the triangle's face; with `positions`, their positions in corner order at
// the relative deformation time (already limited below 1).
uint32_t PolyMeshGetPolygon(const MeshTriangle* triangle, KtPoint* positions, float time);

}  // namespace kivrel
