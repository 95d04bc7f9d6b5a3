// One level of Catmull-Clark refinement: the new numbering, the vertex, edge and face rules,
// creases and corners from one level to the next.
#include <algorithm>
#include <cmath>

#include "mesh/subdiv/subdiv_fixture.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

using SubdivRefine = LoggedTest;

void ExpectPoint(const SubdivMesh& m, uint32_t v, const Vec3& p, float tolerance = 1e-6f) {
  EXPECT_LE(Distance(Position(m, v), p), tolerance)
      << "vertex " << v << " at " << m.vertex(v)[0] << " " << m.vertex(v)[1] << " " << m.vertex(v)[2];
}

TEST_F(SubdivRefine, QuadWithAndWithoutPinnedCorners) {
  const std::vector<float> square = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  auto pinned = MakeSubdivMesh(square, {{0, 1, 2, 3}});
  Refine(*pinned, 1, false);
  EXPECT_EQ(pinned->faceCount(), 4u);
  EXPECT_EQ(pinned->vertex_count, 9u);
  for (uint32_t v = 0; v < 4; ++v) ExpectPoint(*pinned, v, {square[3 * v], square[3 * v + 1], 0}, 0);
  ExpectPoint(*pinned, 4, {0.5f, 0.5f, 0});
  // Edges in order of first appearance: (0,1), (1,2), (2,3), (0,3).
  const Vec3 kMidpoints[] = {{0.5f, 0, 0}, {1, 0.5f, 0}, {0.5f, 1, 0}, {0, 0.5f, 0}};
  for (uint32_t e = 0; e < 4; ++e) ExpectPoint(*pinned, 5 + e, kMidpoints[e]);

  auto free_corners = MakeSubdivMesh(square, {{0, 1, 2, 3}});
  free_corners->pin_corners = 0;
  Refine(*free_corners, 1, false);
  // The crease rule (6 v + a + b) / 8 at each corner.
  const Vec3 kCorners[] = {
      {0.125f, 0.125f, 0}, {0.875f, 0.125f, 0}, {0.875f, 0.875f, 0}, {0.125f, 0.875f, 0}};
  for (uint32_t v = 0; v < 4; ++v) ExpectPoint(*free_corners, v, kCorners[v]);
}

TEST_F(SubdivRefine, CubeAndTriangleNumbering) {
  auto cube = MakeCube();
  Refine(*cube, 1, false);
  EXPECT_EQ(cube->faceCount(), 24u);
  EXPECT_EQ(cube->vertex_count, 26u);
  // (1/3) v + (F + R) / 9 with F and R both summing to v.
  ExpectPoint(*cube, 7, {5.0f / 9, 5.0f / 9, 5.0f / 9});
  ExpectPoint(*cube, 8 + 5, {0, 0, 1});  // the +z face point
  // The edge point of (5, 7), edge 6 in order of appearance: its ends and two face points.
  ExpectPoint(*cube, 8 + 6 + 6, {0.75f, 0, 0.75f});
  for (uint32_t f = 0; f < 24; ++f) {
    EXPECT_EQ(cube->face_sizes[f], 4);
    EXPECT_EQ(cube->face_origin[f], f / 4);
    EXPECT_EQ(cube->face_shader[f], (f / 4) % 3);
  }

  auto tri = MakeSubdivMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {{0, 1, 2}});
  Refine(*tri, 1, false);
  // Face point 3, edge points 4 + (ab, bc, ca).
  const std::vector<uint32_t> kChildren = {0, 4, 3, 6, 1, 5, 3, 4, 2, 6, 3, 5};
  EXPECT_EQ(tri->face_vertices, kChildren);
  ExpectPoint(*tri, 3, {1.0f / 3, 1.0f / 3, 0});
  ExpectPoint(*tri, 5, {0.5f, 0.5f, 0});
}

TEST_F(SubdivRefine, SharedEdgeRulesByCrease) {
  // Two quads on the shared edge (1, 4), edge 1 in order of appearance, so its point is
  // vertex 6 + 2 + 1. A non-flat shape keeps the midpoint and the smooth point apart.
  const std::vector<float> p = {0, 0, 0, 1, 0, 0.3f, 2, 0, 0.1f, 0, 1, 0.7f, 1, 1, 1.1f, 2, 1, 0.2f};
  const std::vector<Face> faces = {{0, 1, 4, 3}, {1, 2, 5, 4}};
  const auto at = [&](uint32_t v, int i) { return p[3 * v + i]; };
  Vec3 mid, smooth;
  for (int i = 0; i < 3; ++i) {
    const float f0 = (at(0, i) + at(1, i) + at(4, i) + at(3, i)) / 4;
    const float f1 = (at(1, i) + at(2, i) + at(5, i) + at(4, i)) / 4;
    mid[i] = (at(1, i) + at(4, i)) / 2;
    smooth[i] = (at(1, i) + at(4, i) + f0 + f1) / 4;
  }
  const struct {
    float sharpness;
    float weight;  // of the midpoint
  } kCases[] = {{0, 0}, {0.5f, 0.5f}, {1, 1}, {kInfiniteSharpness, 1}, {-2, 0}};
  for (const auto& c : kCases) {
    auto m = MakeSubdivMesh(p, faces);
    if (c.sharpness != 0) m->creases = {{1, 4, c.sharpness}};
    Refine(*m, 1, false);
    const Vec3 expected = {c.weight * mid[0] + (1 - c.weight) * smooth[0],
                           c.weight * mid[1] + (1 - c.weight) * smooth[1],
                           c.weight * mid[2] + (1 - c.weight) * smooth[2]};
    ExpectPoint(*m, 9, expected);
  }
}

// A vertex inside a line of fractional creases blends the crease rule along the line (its two
// crease neighbours only) with the smooth rule, by the mean sharpness of the line.
TEST_F(SubdivRefine, FractionalCreaseLineBlendsTheVertexRule) {
  auto grid = MakeGrid(4);
  for (uint32_t v = 0; v < grid->vertex_count; ++v) grid->vertex_data[3 * v + 2] = 0.3f * std::sin(1.7f * v);
  const std::vector<float> p = grid->vertex_data;
  // The line y = 2 from x = 1 to x = 3, vertices 11, 12, 13; vertex 12 is inside it.
  grid->creases = {{11, 12, 0.5f}, {12, 13, 0.5f}};
  const uint32_t v = 12;
  const uint32_t neighbours[] = {7, 11, 13, 17};
  const uint32_t faces[4][4] = {{6, 7, 12, 11}, {7, 8, 13, 12}, {11, 12, 17, 16}, {12, 13, 18, 17}};
  Vec3 expected;
  for (int i = 0; i < 3; ++i) {
    float r = 0, f = 0;
    for (uint32_t n : neighbours) r += p[3 * n + i];
    for (const auto& face : faces)
      f += (p[3 * face[0] + i] + p[3 * face[1] + i] + p[3 * face[2] + i] + p[3 * face[3] + i]) / 4;
    const float smooth = 0.5f * p[3 * v + i] + (f + r) / 16;
    const float crease = (6 * p[3 * v + i] + p[3 * 11 + i] + p[3 * 13 + i]) / 8;
    expected[i] = 0.5f * crease + 0.5f * smooth;
  }
  Refine(*grid, 1, false);
  ExpectPoint(*grid, v, expected);
}

TEST_F(SubdivRefine, PinnedBordersKeepTheirPlace) {
  auto grid = MakeGrid(2);
  grid->vertex_data[3 * 4 + 2] = 1;  // the centre, the only vertex that moves
  const std::vector<float> before = grid->vertex_data;
  grid->pin_corners = 0;
  grid->pin_borders = 1;
  Refine(*grid, 1, false);
  for (uint32_t v = 0; v < 9; ++v) {
    if (v == 4) continue;
    ExpectPoint(*grid, v, {before[3 * v], before[3 * v + 1], before[3 * v + 2]}, 0);
  }
  // (n-2)/n v + (F + R)/n^2 with four faces of centroid height 1/4 and no raised neighbour.
  ExpectPoint(*grid, 4, {1, 1, 0.5f + 1.0f / 16});
}

TEST_F(SubdivRefine, SharpnessDropsOneALevel) {
  auto once = MakeCube();
  once->creases = {{5, 7, 1}};
  Refine(*once, 1, false);
  EXPECT_TRUE(once->creases.empty());

  auto forever = MakeCube();
  forever->creases = {{5, 7, kInfiniteSharpness}};
  Refine(*forever, 3, false);
  ASSERT_FALSE(forever->creases.empty());
  for (const CreaseRecord& c : forever->creases) EXPECT_EQ(c.sharpness, kInfiniteSharpness);

  auto corner = MakeCube();
  corner->corner_sharpness[0] = 3;
  for (uint32_t level = 1; level <= 4; ++level) {
    Refine(*corner, 1, false);
    if (level <= 3)
      ExpectPoint(*corner, 0, {-1, -1, -1}, 0);
    else
      EXPECT_GT(Distance(Position(*corner, 0), {-1, -1, -1}), 0.1f);
  }
  EXPECT_TRUE(corner->corner_sharpness.empty());
}

TEST_F(SubdivRefine, LinearKeepsTheCube) {
  auto m = MakeCube();
  m->linear = 1;
  Refine(*m, 3, true);
  EXPECT_EQ(m->faceCount(), 6u * 64);
  for (uint32_t v = 0; v < 8; ++v)
    ExpectPoint(*m, v, {CubePoints()[3 * v], CubePoints()[3 * v + 1], CubePoints()[3 * v + 2]}, 0);
  for (uint32_t v = 0; v < m->vertex_count; ++v) {
    const Vec3 q = Position(*m, v);
    EXPECT_FLOAT_EQ(std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2])}), 1.0f) << v;
  }
}

// Every rule is an affine combination: a field that is the same at every vertex stays so,
// through smooth vertices of valence 3 to 12, creases, fractional creases and corners.
TEST_F(SubdivRefine, ConstantFieldsStayConstant) {
  std::vector<Face> fan;  // valence 12 at vertex 0
  for (uint32_t i = 0; i < 12; ++i) fan.push_back({0, 1 + i, 1 + (i + 1) % 12});
  const struct {
    const char* what;
    std::vector<Face> faces;
    uint32_t vertices;
    std::vector<CreaseRecord> creases;
  } kCases[] = {
      {"cube", CubeFaces(), 8, {}},
      {"cube with creases",
       CubeFaces(),
       8,
       {{0, 1, 0.5f}, {1, 3, 1.5f}, {3, 7, 2}, {0, 2, kInfiniteSharpness}}},
      {"fan of valence 12", fan, 13, {{0, 1, 0.25f}}},
  };
  for (uint32_t stride : {1u, 2u, 3u, 5u})
    for (const auto& c : kCases) {
      auto m = MakeSubdivMesh(std::vector<float>(c.vertices * stride, 2.5f), c.faces, stride);
      m->creases = c.creases;
      m->corner_sharpness[1] = 0.5f;
      Refine(*m, 2, true);
      for (float x : m->vertex_data) ASSERT_NEAR(x, 2.5f, 2e-6f) << c.what << " stride " << stride;
    }
}

// The loops of a fixed length for 2 and 3 floats give what the general loop gives.
TEST_F(SubdivRefine, StridesAgree) {
  auto prism = MakePrism(5);
  std::vector<float> wide;
  std::vector<float> flat;
  for (uint32_t v = 0; v < prism->vertex_count; ++v) {
    const float* p = prism->vertex(v);
    wide.insert(wide.end(), {p[0], p[1], p[2], 0.25f * v, -1});
    flat.insert(flat.end(), {p[0], p[1]});
  }
  std::vector<Face> faces;
  for (uint32_t f = 0, o = 0; f < prism->faceCount(); o += prism->face_sizes[f++])
    faces.emplace_back(&prism->face_vertices[o], &prism->face_vertices[o] + prism->face_sizes[f]);
  auto five = MakeSubdivMesh(wide, faces, 5);
  auto two = MakeSubdivMesh(flat, faces, 2);
  for (SubdivMesh* m : {prism.get(), five.get(), two.get()}) {
    m->creases = {{0, 1, 0.5f}, {5, 6, kInfiniteSharpness}};
    Refine(*m, 2, true);
  }
  ASSERT_EQ(five->vertex_count, prism->vertex_count);
  for (uint32_t v = 0; v < prism->vertex_count; ++v)
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(five->vertex(v)[i], prism->vertex(v)[i]) << v;
      if (i < 2) {
        ASSERT_EQ(two->vertex(v)[i], prism->vertex(v)[i]) << v;
      }
    }
}

// A face of more than 255 sides refines once; its face point then has too many edges, and the
// next level fails instead of overrunning its tags.
TEST_F(SubdivRefine, HugeFaceFailsAtTheNextLevel) {
  std::vector<float> ring;
  Face face;
  for (uint32_t i = 0; i < 300; ++i) {
    ring.insert(ring.end(), {float(std::cos(i * 0.021)), float(std::sin(i * 0.021)), 0});
    face.push_back(i);
  }
  auto m = MakeSubdivMesh(ring, {face});
  ASSERT_TRUE(SubdivideOnce(*m, false));
  EXPECT_EQ(m->faceCount(), 300u);
  EXPECT_FALSE(SubdivideOnce(*m, false));
  EXPECT_TRUE(m->failed);
  // The face point 300 is the smaller end of every spoke; the 256th comes with child 254.
  EXPECT_EQ(Errors("[subdiv] (null): edge (300,555) in face 254 has a vertex that exceeded the max valence "
                   "limit of 255"),
            1);
  EXPECT_FALSE(SubdivideOnce(*m, true));
}

}  // namespace
}  // namespace kivrel::testing
