// Adaptive tessellation on working meshes: the welding keys, the levels the error metric gives
// an edge, the faces built at mixed levels without cracks, and the limit points it samples,
// which at uniform levels are those of regular refinement.
#include "mesh/subdiv/adaptive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/runtime.h"
#include "scene/log_capture.h"
#include "subdiv_fixture.h"

namespace kivrel::testing {
namespace {

constexpr uint64_t kScale = 1073807361u;

class AdaptiveTest : public LoggedTest {};

// Topology and adjacency as the driver builds them before tessellating.
void Ready(SubdivMesh& m) {
  ASSERT_TRUE(PrepareTopology(m));
  BuildVertexFaces(m);
  ComputeQuadNeighbours(m);
}

// Levels of every face, and across each side the neighbour's, turned into this face's
// directions where the two run their parameters differently.
void SetLevels(SubdivMesh& m, const std::vector<uint16_t>& words) {
  m.face_levels = words;
  m.neighbour_levels.assign(4 * words.size(), 0);
  for (uint32_t f = 0; f < m.faceCount(); ++f)
    for (uint32_t s = 0; s < 4; ++s) {
      const uint32_t g = m.quad_neighbours[4 * f + s];
      uint16_t w = words[f];
      if (g != UINT32_MAX) {
        const SubdivEdge& e = m.edges[m.face_edges[4 * f + s]];
        const uint32_t t = uint32_t(e.face0 == int32_t(g) ? e.corner0 : e.corner1);
        w = s % 2 == t % 2 ? words[g] : uint16_t(words[g] >> 8 | words[g] << 8);
      }
      m.neighbour_levels[4 * f + s] = w;
    }
}

uint16_t Level(uint32_t u, uint32_t v) { return uint16_t(u | v << 8); }

uint32_t Count(const SubdivMesh& m, uint16_t size) {
  return uint32_t(std::count(m.face_sizes.begin(), m.face_sizes.end(), size));
}

TEST_F(AdaptiveTest, KeysNameAPointWhicheverFaceReachesIt) {
  // Face 0 runs up its side 1 from vertex 1 to 4; face 1 runs down its side 2 from 4 to 1.
  auto m =
      MakeSubdivMesh({0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0}, {{0, 1, 4, 3}, {2, 5, 4, 1}});
  Ready(*m);
  EXPECT_EQ(EdgeVertexKey(*m, 32768, 8192, 0), EdgeVertexKey(*m, 8192, 32768, 1));
  EXPECT_EQ(EdgeVertexKey(*m, 32768, 0, 0), EdgeVertexKey(*m, 0, 32768, 1)) << "vertex 1";
  EXPECT_EQ(EdgeVertexKey(*m, 32768, 0, 0), (2 + 1) * kScale);
  EXPECT_EQ(EdgeVertexKey(*m, 1, 1, 0), 32770u);
  EXPECT_NE(EdgeVertexKey(*m, 1, 1, 0), EdgeVertexKey(*m, 1, 1, 1));
  // A side point: the edge after the faces and vertices, the distance from its lower end.
  const uint32_t edge = m->face_edges[3];  // face 0, side 3: from vertex 3 down to 0
  EXPECT_EQ(EdgeVertexKey(*m, 0, 16384, 0), (2 + 6 + edge) * kScale + 16384);
  EXPECT_EQ(EdgeVertexKey(*m, 0, 8192, 0), (2 + 6 + edge) * kScale + 8192);
}

TEST_F(AdaptiveTest, EdgeLengthCountsSegmentsAndSaturatesAtTheCap) {
  const struct {
    float length, threshold;
    int expected;
  } kCases[] = {{10, 1, 4}, {0.4f, 1, 0}, {0.6f, 1, 1}, {1, 0.25f, 3}, {3e12f, 1, 15}, {1e15f, 1e-10f, 15}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    // A straight, evenly parametrised line from the origin along x.
    const float Q[4][3] = {{0, 0, 0}, {0, 0, 0}, {c.length, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(CurveSubdivLevel(Q, 15, kMetricEdgeLength, nullptr, 0, 1, c.threshold), c.expected);
    EXPECT_EQ(CurveSubdivLevel(Q, 15, kMetricFlatness, nullptr, 0, 1, 1e-6f), 0) << "straight is flat";
  }
  const float bent[4][3] = {{0, 0, 0}, {0, 4, 0}, {1, -4, 0}, {0, 0, 0}};
  EXPECT_EQ(CurveSubdivLevel(bent, 1, kMetricFlatness, nullptr, 0, 1, 0.01f), 1);
  EXPECT_GT(CurveSubdivLevel(bent, 8, kMetricFlatness, nullptr, 0, 1, 0.01f), 1);
}

TEST_F(AdaptiveTest, InPixelsTwiceTheDistanceIsOneLevelLess) {
  AdaptiveView view = {};
  view.pixel_scale = 6400;
  for (int i = 0; i < 4; ++i) view.world_to_camera[i][i] = 1;
  for (const auto& [distance, level] : {std::pair{100.0f, 7}, std::pair{200.0f, 6}}) {
    const float Q[4][3] = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {-0.5f, 0, -distance}};
    EXPECT_EQ(CurveSubdivLevel(Q, 15, kMetricEdgeLength, &view, 0, 1, 1), level) << distance;
  }
}

TEST_F(AdaptiveTest, EdgeCurvesOfAFlatGridAndOfTheCube) {
  auto grid = MakeGrid(3);
  Ready(*grid);
  for (uint32_t e = 0; e < grid->edges.size(); ++e) {
    EXPECT_EQ(EdgeSubdivLevel(*grid, e, 15, kMetricEdgeLength, nullptr, nullptr, 0.25f), 3) << e;
    EXPECT_EQ(EdgeSubdivLevel(*grid, e, 15, kMetricFlatness, nullptr, nullptr, 1e-4f), 0) << e;
  }
  // In world space through a matrix that doubles lengths: one level more.
  KtMatrix twice = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}};
  EXPECT_EQ(EdgeSubdivLevel(*grid, 0, 15, kMetricEdgeLength, nullptr, &twice, 0.25f), 4);
  // The cube's corners are extraordinary: Bezier ends at their limit points, +-(1/2, 1/2, 1/2).
  auto cube = MakeCube();
  Ready(*cube);
  float out[12];
  for (uint32_t e = 0; e < cube->edges.size(); ++e) {
    ASSERT_TRUE(ComputeEdgeLimitCurve(*cube, e, out)) << e;
    for (const float* end : {out, out + 9})
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(std::fabs(end[c]), 0.5f, 1e-6f) << e;
  }
  EXPECT_GT(EdgeSubdivLevel(*cube, 0, 15, kMetricFlatness, nullptr, nullptr, 1e-3f), 0)
      << "the cube is curved";
}

TEST_F(AdaptiveTest, EqualLevelsGiveTheUniformGridWelded) {
  for (uint32_t level : {0u, 1u, 2u}) {
    SCOPED_TRACE(level);
    auto m = MakeGrid(3);
    Ready(*m);
    SetLevels(*m, std::vector<uint16_t>(9, Level(level, level)));
    AdaptiveSubdivide(*m, false);
    ASSERT_FALSE(m->halted());
    const uint32_t side = 3u << level;
    EXPECT_EQ(Count(*m, 4), side * side);
    EXPECT_EQ(Count(*m, 3), 0u);
    EXPECT_EQ(m->vertex_count, (side + 1) * (side + 1)) << "every shared point once";
  }
}

TEST_F(AdaptiveTest, CoarseCellsFanOutToTheFinerNeighbourWithoutCracks) {
  // Face 0 of the 2 x 2 grid at level 2, the others at 1: faces 1 and 2 fan toward face 0.
  auto m = MakeGrid(2);
  Ready(*m);
  const std::vector<uint16_t> words = {Level(2, 2), Level(1, 1), Level(1, 1), Level(1, 1)};
  SetLevels(*m, words);
  // A companion with the same faces and the positions' x and y as its data.
  std::vector<float> xy;
  for (uint32_t v = 0; v < m->vertex_count; ++v) xy.insert(xy.end(), {m->vertex(v)[0], m->vertex(v)[1]});
  auto uv = MakeSubdivMesh(xy, {{0, 1, 4, 3}, {1, 2, 5, 4}, {3, 4, 7, 6}, {4, 5, 8, 7}}, 2);
  Ready(*uv);
  SetLevels(*uv, words);
  AdaptiveSubdivide(*m, false);
  AdaptiveSubdivide(*uv, true);
  ASSERT_FALSE(m->halted() || uv->halted());
  EXPECT_EQ(Count(*m, 4), 16u + 2 + 2 + 4);
  EXPECT_EQ(Count(*m, 3), 10u + 10);
  EXPECT_EQ(m->vertex_count, 25u + 6 + 6 + 4 + 4) << "welded points and four fan centres";
  EXPECT_EQ(m->face_sizes.capacity(), m->face_sizes.size()) << "the faces are counted before they are made";
  EXPECT_EQ(m->face_vertices.capacity(), m->face_vertices.size());
  EXPECT_EQ(uv->face_sizes, m->face_sizes);
  ASSERT_EQ(uv->face_vertices.size(), m->face_vertices.size());
  for (size_t c = 0; c < m->face_vertices.size(); ++c) {
    const float* p = m->vertex(m->face_vertices[c]);
    const float* t = uv->vertex(uv->face_vertices[c]);
    ASSERT_NEAR(p[0], t[0], 1e-6f) << c;
    ASSERT_NEAR(p[1], t[1], 1e-6f) << c;
  }
  // No cracks: the only edges with one face are the 20 segments of the outline.
  ASSERT_TRUE(PrepareTopology(*m));
  const auto border =
      std::count_if(m->edges.begin(), m->edges.end(), [](const SubdivEdge& e) { return e.face1 < 0; });
  EXPECT_EQ(border, 20);
}

TEST_F(AdaptiveTest, AnyLevelsCloseAClosedMesh) {
  // Independent levels along u and v on every face of a closed mesh with vertices of valence
  // 3, 4 and 5, whose faces meet in every orientation: not one edge of the result is left
  // with a single face.
  uint32_t seed = 12345;
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto m = MakePrism(5);
    ASSERT_TRUE(SubdivideOnce(*m, false));
    Ready(*m);
    std::vector<uint16_t> words;
    for (uint32_t f = 0; f < m->faceCount(); ++f) words.push_back(Level(next() % 4, next() % 4));
    SetLevels(*m, words);
    AdaptiveSubdivide(*m, false);
    ASSERT_FALSE(m->halted());
    EXPECT_GT(Count(*m, 3), 0u);
    ASSERT_TRUE(PrepareTopology(*m));
    EXPECT_TRUE(
        std::none_of(m->edges.begin(), m->edges.end(), [](const SubdivEdge& e) { return e.face1 < 0; }));
  }
}

std::vector<Vec3> Points(const SubdivMesh& m) {
  std::vector<Vec3> p;
  for (uint32_t v = 0; v < m.vertex_count; ++v) p.push_back(Position(m, v));
  return p;
}

float FarthestMiss(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  float worst = 0;
  for (const Vec3& p : a) {
    float nearest = 1e30f;
    for (const Vec3& q : b) nearest = std::min(nearest, Distance(p, q));
    worst = std::max(worst, nearest);
  }
  return worst;
}

TEST_F(AdaptiveTest, UniformLevelsSampleTheLimitPointsOfRegularRefinement) {
  // A pentagonal prism refined once is all quads with vertices of valence 3, 4 and 5; the
  // creased cube sends irregular faces through patches with creases of their own.
  const struct {
    const char* what;
    std::unique_ptr<SubdivMesh> (*make)();
  } kCases[] = {
      {"prism",
       [] {
         auto m = MakePrism(5);
         EXPECT_TRUE(SubdivideOnce(*m, false));
         return m;
       }},
      {"bumpy grid",
       [] {
         // Its inner faces are regular patches, evaluated in closed form.
         auto m = MakeGrid(5);
         for (uint32_t v = 0; v < m->vertex_count; ++v) m->vertex(v)[2] = 0.1f * float((v * v + 3 * v) % 7);
         return m;
       }},
      {"creased cube",
       [] {
         auto m = MakeCube();
         m->creases = {{0, 1, 1.5f}, {1, 3, kInfiniteSharpness}, {0, 4, 0.5f}};
         m->corner_sharpness[7] = 2;
         return m;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto adaptive = c.make(), regular = c.make();
    Ready(*adaptive);
    SetLevels(*adaptive, std::vector<uint16_t>(adaptive->faceCount(), Level(2, 2)));
    AdaptiveSubdivide(*adaptive, false);
    ASSERT_FALSE(adaptive->halted());
    Refine(*regular, 2, true);
    EXPECT_EQ(adaptive->vertex_count, regular->vertex_count);
    EXPECT_EQ(adaptive->faceCount(), regular->faceCount());
    EXPECT_LT(FarthestMiss(Points(*adaptive), Points(*regular)), 1e-5f);
    EXPECT_LT(FarthestMiss(Points(*regular), Points(*adaptive)), 1e-5f);
  }
}

TEST_F(AdaptiveTest, NormalsAndTangentsFollowTheSurface) {
  auto m = MakePrism(5);
  ASSERT_TRUE(SubdivideOnce(*m, false));
  m->compute_normals = 1;
  m->deriv_components = 3;
  Ready(*m);
  SetLevels(*m, std::vector<uint16_t>(m->faceCount(), Level(1, 2)));
  AdaptiveSubdivide(*m, false);
  ASSERT_FALSE(m->halted());
  ASSERT_EQ(m->limit_normals.size(), 3 * uint64_t(m->vertex_count));
  ASSERT_EQ(m->corner_du.size(), 3 * uint64_t(m->faceVertexCount()));
  std::vector<bool> centre(m->faceVertexCount(), false);
  for (uint32_t f = 0, o = 0; f < m->faceCount(); o += m->face_sizes[f++]) centre[o] = m->face_sizes[f] == 3;
  EXPECT_GT(Count(*m, 3), 0u) << "faces of levels (1, 2) meet others along their v";
  for (uint32_t c = 0; c < m->faceVertexCount(); ++c) {
    // A fan's centre averages its cell's corners; it is no point of the surface.
    if (centre[c]) continue;
    const uint32_t v = m->face_vertices[c];
    const float* n = &m->limit_normals[3 * uint64_t(v)];
    const float* du = &m->corner_du[3 * uint64_t(c)];
    const float* dv = &m->corner_dv[3 * uint64_t(c)];
    EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0f, 1e-4f) << c;
    // The prism is convex around its axis: the normal points away from it.
    const float* p = m->vertex(v);
    EXPECT_GT(n[0] * p[0] + n[1] * p[1] + n[2] * p[2], 0) << c;
    // Both tangents lie in the tangent plane.
    const float ldu = std::sqrt(du[0] * du[0] + du[1] * du[1] + du[2] * du[2]);
    const float ldv = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
    EXPECT_LT(std::fabs(n[0] * du[0] + n[1] * du[1] + n[2] * du[2]), 0.05f * ldu + 1e-6f) << c;
    EXPECT_LT(std::fabs(n[0] * dv[0] + n[1] * dv[1] + n[2] * dv[2]), 0.05f * ldv + 1e-6f) << c;
  }
}

TEST_F(AdaptiveTest, AnAbortInsideMarksTheMeshAndChangesNothing) {
  auto cube = MakeCube();
  Ready(*cube);
  SetLevels(*cube, std::vector<uint16_t>(6, Level(3, 3)));
  const std::vector<float> before = cube->vertex_data;
  TheRuntime().render->abort_flag.store(1);
  AdaptiveSubdivide(*cube, false);
  TheRuntime().render->abort_flag.store(0);
  EXPECT_TRUE(cube->aborted);
  EXPECT_FALSE(cube->failed);
  EXPECT_EQ(cube->vertex_data, before);
  EXPECT_EQ(cube->faceCount(), 6u);
}

TEST_F(AdaptiveTest, AResultBeyondThirtyTwoBitsFailsAsAnAllocation) {
  auto grid = MakeGrid(3);
  Ready(*grid);
  SetLevels(*grid, std::vector<uint16_t>(9, Level(15, 15)));
  AdaptiveSubdivide(*grid, false);
  EXPECT_TRUE(grid->failed);
  EXPECT_EQ(grid->faceCount(), 9u);
  ASSERT_EQ(LineCount(), 1u);
  EXPECT_EQ(CapturedLines()[0].text.rfind("can't allocate ", 0), 0u);
}

}  // namespace
}  // namespace kivrel::testing
