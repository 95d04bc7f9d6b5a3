// Projection onto the limit surface: positions, normals with their crease sectors, tangents.
#include <algorithm>
#include <cmath>

#include "mesh/subdiv/subdiv_fixture.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

using SubdivLimit = LoggedTest;

Vec3 Normal(const SubdivMesh& m, uint32_t index) {
  const float* n = &m.limit_normals[3 * uint64_t(index)];
  return {n[0], n[1], n[2]};
}

float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 Unit(const float* p) {
  const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  return {p[0] / len, p[1] / len, p[2] / len};
}

// The normal of a face-vertex: its sector's, or the vertex's own.
Vec3 CornerNormal(const SubdivMesh& m, uint32_t corner) {
  return Normal(m, m.corner_normal_index.empty() ? m.face_vertices[corner] : m.corner_normal_index[corner]);
}

float MaxCoordinate(const Vec3& p) { return std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])}); }

// A prism of irregular shape, so that no symmetry hides a wrong mask.
std::unique_ptr<SubdivMesh> BentPrism() {
  auto m = MakePrism(5);
  for (uint32_t i = 0; i < m->vertex_data.size(); ++i) m->vertex_data[i] += 0.15f * std::sin(7.3f * i + 1);
  return m;
}

void CreaseAllCubeEdges(SubdivMesh& m, float sharpness) {
  for (const auto& e : CubeEdges()) m.creases.push_back({e[0], e[1], sharpness});
}

// The corner (1,1,1) is vertex 7 at every level, the +z face point vertex 13 and the point of
// the edge (5, 7) vertex 20 from the first level on.
TEST_F(SubdivLimit, CubePassesThroughItsKnownLimitPoints) {
  for (uint32_t levels = 1; levels <= 3; ++levels) {
    auto cube = MakeCube();
    Refine(*cube, levels, true);
    EXPECT_EQ(cube->faceCount(), 6u << (2 * levels));
    EXPECT_LE(Distance(Position(*cube, 7), {0.5f, 0.5f, 0.5f}), 1e-6f) << levels;
    EXPECT_LE(Distance(Position(*cube, 13), {0, 0, 68.0f / 81}), 1e-6f) << levels;
    EXPECT_LE(Distance(Position(*cube, 20), {395.0f / 648, 0, 395.0f / 648}), 1e-6f) << levels;
  }
}

TEST_F(SubdivLimit, SharperCreasesComeCloserToTheCube) {
  const float kSharpness[] = {0, 0.5f, 1, 2, kInfiniteSharpness};
  float last_corner = 1e9f, last_gap = 1e9f;
  for (const float s : kSharpness) {
    auto cube = MakeCube();
    if (s > 0) CreaseAllCubeEdges(*cube, s);
    cube->compute_normals = 1;
    Refine(*cube, 3, true);
    // How far the corner, and on average every vertex, lies inside the cube.
    const float corner = Distance(Position(*cube, 7), {1, 1, 1});
    double gap = 0;
    for (uint32_t v = 0; v < cube->vertex_count; ++v) gap += 1 - MaxCoordinate(Position(*cube, v));
    gap /= cube->vertex_count;
    EXPECT_LT(corner, last_corner) << s;
    EXPECT_LT(gap, last_gap) << s;
    last_corner = corner;
    last_gap = float(gap);
  }
  EXPECT_EQ(last_corner, 0);
  EXPECT_LE(last_gap, 1e-6f);
}

TEST_F(SubdivLimit, InfinitelyCreasedCubeIsTheCubeWithFaceNormals) {
  for (const bool adaptive : {false, true}) {
    auto cube = MakeCube();
    CreaseAllCubeEdges(*cube, kInfiniteSharpness);
    cube->compute_normals = 1;
    cube->adaptive = adaptive;
    Refine(*cube, 1, true);
    for (uint32_t v = 0; v < cube->vertex_count; ++v)
      EXPECT_NEAR(MaxCoordinate(Position(*cube, v)), 1, 1e-6f);
    if (adaptive) {
      // One normal a vertex, no sectors.
      EXPECT_EQ(cube->limit_normals.size(), 3u * 26);
      EXPECT_TRUE(cube->corner_normal_index.empty());
      continue;
    }
    // Three sectors at each of 8 corners, two at each of 12 edge points.
    EXPECT_EQ(cube->limit_normals.size(), 3u * (26 + 8 * 2 + 12));
    for (uint32_t c = 0; c < cube->faceVertexCount(); ++c) {
      const Vec3 n = CornerNormal(*cube, c);
      const Vec3 outward = Position(*cube, cube->face_vertices[4 * (c / 4) + 2]);  // the face point
      EXPECT_NEAR(Dot(n, outward), 1, 1e-6f) << "corner " << c;
    }
  }
}

// A 2 x 2 grid folded along the sharp line y = 1: both halves stay planar, so every corner's
// normal is its half's. At the centre the faces are reached bottom-left, bottom-right,
// top-left, top-right, so the top faces get two labels that the last edge must merge; the
// bottom half holds the first face and keeps the vertex's own normal.
TEST_F(SubdivLimit, CreaseSectorsTakeTheNormalOfTheirSide) {
  for (const uint32_t levels : {0u, 1u}) {
    auto grid = MakeGrid(2);
    for (uint32_t v = 6; v < 9; ++v) grid->vertex_data[3 * v + 2] = 1;  // z = y - 1 above the line
    grid->creases = {{3, 4, kInfiniteSharpness}, {4, 5, kInfiniteSharpness}};
    grid->compute_normals = 1;
    Refine(*grid, levels, true);
    const float h = std::sqrt(0.5f);
    const Vec3 below = {0, 0, 1}, above = {0, -h, h};
    // One extra normal for each vertex of the line: 3 of them at the base level, 5 after one.
    EXPECT_EQ(grid->limit_normals.size(), 3u * (grid->vertex_count + (levels ? 5 : 3))) << levels;
    EXPECT_GT(Dot(Normal(*grid, 4), below), 1 - 1e-6f) << levels;
    for (uint32_t c = 0; c < grid->faceVertexCount(); ++c) {
      const Vec3 centre = Position(*grid, grid->face_vertices[4 * (c / 4) + (levels ? 2 : 0)]);
      const Vec3& expected = centre[1] + (levels ? 0 : 0.5f) > 1 ? above : below;
      EXPECT_GT(Dot(CornerNormal(*grid, c), expected), 1 - 1e-6f) << levels << " corner " << c;
    }
  }
}

TEST_F(SubdivLimit, CreaseOnABorderChangesNothing) {
  const auto limit = [](float sharpness) {
    auto grid = MakeGrid(3);
    grid->vertex_data[3 * 5 + 2] = 0.7f;  // lift an inner vertex so that the surface bends
    grid->compute_normals = 1;
    grid->deriv_components = 3;
    if (sharpness > 0) grid->creases = {{0, 1, sharpness}, {1, 2, sharpness}};
    Refine(*grid, 3, true);
    EXPECT_FALSE(grid->failed);
    return grid;
  };
  const auto plain = limit(0);
  for (const float s : {0.5f, 1.5f}) {
    const auto creased = limit(s);
    EXPECT_EQ(creased->vertex_data, plain->vertex_data) << s;
    EXPECT_EQ(creased->limit_normals, plain->limit_normals) << s;
    EXPECT_EQ(creased->corner_du, plain->corner_du) << s;
    EXPECT_EQ(creased->corner_dv, plain->corner_dv) << s;
  }
}

// A vertex keeps its index from level to level and its limit point does not depend on the level
// it is projected from. Valences 3, 4 and 5 at the smooth vertices of a pentagonal prism,
// with a crease around one cap, and a bent open grid with its borders and pinned corners.
TEST_F(SubdivLimit, LimitDoesNotDependOnTheLevel) {
  const struct {
    const char* what;
    std::unique_ptr<SubdivMesh> (*make)();
    bool smooth;  // every vertex follows the smooth masks, so normals agree as well
  } kCases[] = {
      {"prism", BentPrism, true},
      {"prism with a creased cap",
       [] {
         auto m = BentPrism();
         for (uint32_t i = 0; i < 5; ++i) {
           const uint32_t a = 5 + i, b = 5 + (i + 1) % 5;
           m->creases.push_back({std::min(a, b), std::max(a, b), kInfiniteSharpness});
         }
         return m;
       },
       false},
      {"bent grid",
       [] {
         auto m = MakeGrid(3);
         m->vertex_data[3 * 5 + 2] = 0.7f;
         m->vertex_data[3 * 10 + 2] = -0.4f;
         return m;
       },
       false},
  };
  for (const auto& c : kCases) {
    auto coarse = c.make();
    auto fine = c.make();
    coarse->compute_normals = fine->compute_normals = 1;
    Refine(*coarse, 1, true);
    Refine(*fine, 3, true);
    for (uint32_t v = 0; v < coarse->vertex_count; ++v) {
      EXPECT_LE(Distance(Position(*coarse, v), Position(*fine, v)), 2e-5f) << c.what << " vertex " << v;
      if (!c.smooth) continue;
      EXPECT_GT(Dot(Normal(*coarse, v), Normal(*fine, v)), 1 - 1e-6f) << c.what << " vertex " << v;
    }
  }
}

TEST_F(SubdivLimit, TangentsAtSmoothVerticesLieInTheTangentPlane) {
  auto prism = BentPrism();
  prism->compute_normals = 1;
  prism->deriv_components = 3;
  Refine(*prism, 1, true);
  for (uint32_t c = 0; c < prism->faceVertexCount(); ++c) {
    const Vec3 n = Normal(*prism, prism->face_vertices[c]);
    const Vec3 du = Unit(&prism->corner_du[3 * c]), dv = Unit(&prism->corner_dv[3 * c]);
    EXPECT_LT(std::fabs(Dot(du, n)), 1e-5f) << c;
    EXPECT_LT(std::fabs(Dot(dv, n)), 1e-5f) << c;
    const Vec3 cross = {du[1] * dv[2] - du[2] * dv[1], du[2] * dv[0] - du[0] * dv[2],
                        du[0] * dv[1] - du[1] * dv[0]};
    EXPECT_GT(Dot(cross, n), 0.1f) << c;  // du, dv and the normal are right-handed
  }
}

// On a flat, evenly spaced grid the limit reproduces the grid: every vertex stays on the lattice
// of the level, the normal is the plane's and each corner tangent points along its edge.
TEST_F(SubdivLimit, FlatGridIsReproduced) {
  auto grid = MakeGrid(4);
  grid->compute_normals = 1;
  grid->deriv_components = 3;
  Refine(*grid, 2, true);
  for (uint32_t v = 0; v < grid->vertex_count; ++v) {
    const Vec3 p = Position(*grid, v);
    EXPECT_NEAR(p[0] * 4, std::round(p[0] * 4), 1e-5f) << v;
    EXPECT_NEAR(p[1] * 4, std::round(p[1] * 4), 1e-5f) << v;
    EXPECT_EQ(p[2], 0) << v;
    EXPECT_NEAR(Dot(Normal(*grid, v), {0, 0, 1}), 1, 1e-6f) << v;
  }
  for (uint32_t c = 0; c < grid->faceVertexCount(); ++c) {
    const uint32_t first = 4 * (c / 4);
    const Vec3 p = Position(*grid, grid->face_vertices[c]);
    const Vec3 next = Position(*grid, grid->face_vertices[first + (c + 1) % 4]);
    const Vec3 prev = Position(*grid, grid->face_vertices[first + (c + 3) % 4]);
    const float along[3] = {next[0] - p[0], next[1] - p[1], 0};
    const float back[3] = {prev[0] - p[0], prev[1] - p[1], 0};
    EXPECT_NEAR(Dot(Unit(&grid->corner_du[3 * c]), Unit(along)), 1, 1e-5f) << c;
    EXPECT_NEAR(Dot(Unit(&grid->corner_dv[3 * c]), Unit(back)), 1, 1e-5f) << c;
  }
}

TEST_F(SubdivLimit, WithoutNormalsOrTangentsOnlyPositionsMove) {
  auto cube = MakeCube();
  Refine(*cube, 0, true);
  EXPECT_TRUE(cube->limit_normals.empty() && cube->corner_du.empty() && cube->corner_dv.empty());
  EXPECT_LE(Distance(Position(*cube, 7), {0.5f, 0.5f, 0.5f}), 1e-6f);
  EXPECT_FALSE(cube->topology_ready);
}

TEST(SubdivLimitWeights, EdgeWeightsSumToZeroAtEveryValence) {
  InitValenceWeights();
  double edge[16], face[16];
  for (uint32_t n = 2; n <= 16; ++n) {
    ComputeLimitWeights(edge, face, n);
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += edge[i];
    EXPECT_NEAR(sum, 0, 1e-12) << n;
  }
}

}  // namespace
}  // namespace kivrel::testing
