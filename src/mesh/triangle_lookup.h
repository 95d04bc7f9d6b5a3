// The triangle numbering of a prepared mesh turned back into corners, faces and polygons. The
// leaf tests, the hit shading, the user-data lookups, the mesh queries and the mesh light all
// come through here, so they agree with the numbering by construction.
#pragma once

#include <cstdint>

#include "mesh/polymesh.h"

namespace kivrel {

// The triangle of a shading point, loaded once for every method that asks about it.
struct TriangleCache {
  const PolyMesh* mesh;
  uint32_t corner_offset;  // of the triangle's polygon (its face)
  uint32_t triangle;
  uint32_t corners[3];   // positions in the per-corner arrays
  uint32_t vertices[3];  // vertex indices of those corners
};

// The local corners of entry j of a triangulation table.
inline void DecodePolygonTriangleCorners(const uint8_t* table, uint8_t mode, uint32_t j, uint32_t out[3]) {
  const uint32_t s = 3 * j;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t p = s + i;
    switch (mode) {
      case 0:
        out[i] = i;
        break;
      case 1:
        out[i] = (table[p >> 2] >> (6 - 2 * (p & 3))) & 3u;
        break;
      case 2:
        out[i] = (table[p >> 1] >> ((p & 1) ? 0 : 4)) & 15u;
        break;
      case 3:
        out[i] = table[p];
        break;
      case 4:
        out[i] = uint32_t(table[2 * p]) | uint32_t(table[2 * p + 1]) << 8;
        break;
      default:
        out[i] = 0;
        break;
    }
  }
}

// The corner positions of triangle t (below num_triangles; not checked).
inline void PolyMeshTriangleCorners(const PolyMesh* m, uint32_t t, uint32_t corners[3]) {
  auto quad = [&] {
    const uint32_t b = (2 * t) & ~3u, odd = t & 1u;
    corners[0] = b;
    corners[1] = b + 1 + odd;
    corners[2] = b + 2 + odd;
  };
  auto polygon = [&](uint32_t base) {
    uint32_t local[3];
    DecodePolygonTriangleCorners(m->tri_corners, m->tri_corners_mode, t - m->first_ngon_triangle, local);
    for (int i = 0; i < 3; ++i) corners[i] = base + local[i];
  };
  switch (m->face_size) {
    case 4:
      return quad();
    case 3:
      for (uint32_t i = 0; i < 3; ++i) corners[i] = 3 * t + i;
      return;
    case 0:
      if (t < m->first_tri_triangle) return quad();
      if (t < m->first_ngon_triangle) {
        const uint32_t b = 3 * (t - m->first_tri_triangle) + 2 * m->first_tri_triangle;
        for (uint32_t i = 0; i < 3; ++i) corners[i] = b + i;
        return;
      }
      return polygon(m->ngon_tri_base->get(t - m->first_ngon_triangle));
    default: {
      const uint32_t n = m->face_size;
      return polygon(t / (n - 2) * n);
    }
  }
}

// The face (after preparation's reorder) that owns triangle t.
inline uint32_t PolyMeshTriangleFace(const PolyMesh* m, uint32_t t) {
  switch (m->face_size) {
    case 4:
      return t / 2;
    case 3:
      return t;
    case 0:
      if (t < m->first_tri_triangle) return t / 2;
      if (t < m->first_ngon_triangle) return t - m->first_tri_triangle + m->first_tri_triangle / 2;
      return m->ngon_tri_face->get(t - m->first_ngon_triangle);
    default:
      return t / (m->face_size - 2u);
  }
}

// The corner offset of the face that owns triangle t.
inline uint32_t PolyMeshFaceCornerOffset(const PolyMesh* m, uint32_t t) {
  switch (m->face_size) {
    case 4:
      return (2 * t) & ~3u;
    case 3:
      return 3 * t;
    case 0:
      if (t < m->first_tri_triangle) return (2 * t) & ~3u;
      if (t < m->first_ngon_triangle) return 3 * (t - m->first_tri_triangle) + 2 * m->first_tri_triangle;
      return m->ngon_tri_base->get(t - m->first_ngon_triangle);
    default:
      return t / (m->face_size - 2u) * m->face_size;
  }
}

// Fills the cache for triangle t of the mesh.
inline void LoadTriangle(const PolyMesh* m, uint32_t t, TriangleCache* c) {
  c->mesh = m;
  c->triangle = t;
  c->corner_offset = PolyMeshFaceCornerOffset(m, t);
  PolyMeshTriangleCorners(m, t, c->corners);
  for (int i = 0; i < 3; ++i) c->vertices[i] = m->vidxs->get(c->corners[i]);
}

// The corner count of the triangle's face; with `positions`, their positions in corner order at
// the relative deformation time (already limited below 1).
uint32_t PolyMeshGetPolygon(const TriangleCache* triangle, KtPoint* positions, float time);

}  // namespace kivrel
