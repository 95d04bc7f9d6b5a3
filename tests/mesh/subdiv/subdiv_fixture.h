// Small working meshes for the subdivision engine: a cube, a prism, fans and grids, built
// straight into a SubdivMesh as the loader would fill it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "mesh/subdiv/subdiv_mesh.h"
#include "mesh/subdiv/subdiv_topology.h"
#include "mesh/subdiv/subdiv_weights.h"
#include "mesh/subdiv/subdivide.h"

namespace kivrel::testing {

using Face = std::vector<uint32_t>;
using Vec3 = std::array<float, 3>;

// A mesh of `stride` floats a vertex and one key, with the position flags of the driver.
inline std::unique_ptr<SubdivMesh> MakeSubdivMesh(const std::vector<float>& floats,
                                                  const std::vector<Face>& faces, uint32_t stride = 3) {
  InitValenceWeights();
  auto m = std::make_unique<SubdivMesh>();
  m->stride = stride;
  m->key_count = 1;
  m->pin_corners = 1;
  m->vertex_data = floats;
  m->vertex_count = stride ? uint32_t(floats.size() / stride) : 0;
  for (uint32_t f = 0; f < faces.size(); ++f) {
    m->face_sizes.push_back(uint16_t(faces[f].size()));
    m->face_vertices.insert(m->face_vertices.end(), faces[f].begin(), faces[f].end());
    m->face_shader.push_back(uint8_t(f % 3));
    m->face_origin.push_back(f);
  }
  m->base_face_count = uint32_t(faces.size());
  return m;
}

// The cube with corners +-1: vertex i has x, y, z = +1 where bits 0, 1, 2 of i are set;
// faces wind counter-clockwise seen from outside.
inline std::vector<float> CubePoints() {
  std::vector<float> p;
  for (int i = 0; i < 8; ++i)
    for (int axis = 0; axis < 3; ++axis) p.push_back((i >> axis) & 1 ? 1.0f : -1.0f);
  return p;
}

inline std::vector<Face> CubeFaces() {
  return {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
}

// The cube's 12 edges as vertex pairs, smaller first.
inline std::vector<std::array<uint32_t, 2>> CubeEdges() {
  std::vector<std::array<uint32_t, 2>> edges;
  for (uint32_t a = 0; a < 8; ++a)
    for (int axis = 0; axis < 3; ++axis)
      if (!((a >> axis) & 1)) edges.push_back({a, a | (1u << axis)});
  return edges;
}

inline std::unique_ptr<SubdivMesh> MakeCube() { return MakeSubdivMesh(CubePoints(), CubeFaces()); }

// A closed prism over a regular polygon of `sides` corners: two caps and `sides` quads.
inline std::unique_ptr<SubdivMesh> MakePrism(uint32_t sides) {
  std::vector<float> p;
  for (uint32_t level = 0; level < 2; ++level)
    for (uint32_t i = 0; i < sides; ++i) {
      const double a = 2 * 3.14159265358979323846 * i / sides;
      p.insert(p.end(), {float(std::cos(a)), float(std::sin(a)), level ? 1.0f : -1.0f});
    }
  Face bottom, top;
  std::vector<Face> faces;
  for (uint32_t i = 0; i < sides; ++i) {
    bottom.push_back(sides - 1 - i);
    top.push_back(sides + i);
    const uint32_t j = (i + 1) % sides;
    faces.push_back({i, j, sides + j, sides + i});
  }
  faces.push_back(bottom);
  faces.push_back(top);
  return MakeSubdivMesh(p, faces);
}

// A flat grid of n x n unit quads in z = 0, vertex (i, j) at x = i, y = j.
inline std::unique_ptr<SubdivMesh> MakeGrid(uint32_t n) {
  std::vector<float> p;
  for (uint32_t j = 0; j <= n; ++j)
    for (uint32_t i = 0; i <= n; ++i) p.insert(p.end(), {float(i), float(j), 0.0f});
  std::vector<Face> faces;
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t a = j * (n + 1) + i;
      faces.push_back({a, a + 1, a + n + 2, a + n + 1});
    }
  return MakeSubdivMesh(p, faces);
}

inline Vec3 Position(const SubdivMesh& m, uint32_t v) {
  const float* p = m.vertex(v);
  return {p[0], p[1], p[2]};
}

inline float Distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Refines `levels` times and, when asked, projects to the limit; every step must succeed.
inline void Refine(SubdivMesh& m, uint32_t levels, bool limit) {
  for (uint32_t i = 0; i < levels; ++i) ASSERT_TRUE(SubdivideOnce(m, false)) << "level " << i;
  if (limit) {
    ASSERT_TRUE(SubdivideOnce(m, true));
  }
}

}  // namespace kivrel::testing
