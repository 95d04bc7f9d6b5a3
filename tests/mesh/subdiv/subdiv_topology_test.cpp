// The topology of a subdivision level: edges, manifold and valence checks, creases, vertex tags.
#include "mesh/subdiv/subdiv_topology.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/runtime.h"
#include "mesh/subdiv/subdiv_fixture.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

using SubdivTopology = LoggedTest;

// Every position is zero: these tests read connectivity alone, which comes from the vertex
// indices.
std::vector<float> Points(uint32_t count) { return std::vector<float>(3 * count, 0.0f); }

// A closed fan of `count` triangles around `centre`, with the rim vertices numbered around it.
std::unique_ptr<SubdivMesh> Fan(uint32_t count, bool centre_first) {
  // Each spoke joins the centre to a rim vertex, so index 0 makes the centre the smaller end of
  // every spoke and index `count` makes it the larger.
  const uint32_t centre = centre_first ? 0 : count;
  const uint32_t rim0 = centre_first ? 1 : 0;
  std::vector<Face> faces;
  // The modulo closes the fan: with count 3 and the centre last, the faces are (3,0,1), (3,1,2),
  // (3,2,0). Each spoke then has two faces, and the centre's valence is `count`.
  for (uint32_t i = 0; i < count; ++i) faces.push_back({centre, rim0 + i, rim0 + (i + 1) % count});
  return MakeSubdivMesh(Points(count + 1), faces);
}

TEST_F(SubdivTopology, EdgesOfOneAndTwoQuads) {
  auto quad = MakeSubdivMesh(Points(4), {{0, 1, 2, 3}});
  ASSERT_TRUE(PrepareTopology(*quad));
  ASSERT_EQ(quad->edges.size(), 4u);
  for (const SubdivEdge& e : quad->edges) {
    EXPECT_EQ(e.face1, -1);
    // An edge with one face is sharp without any crease, which gives each corner of the lone quad
    // a sharp count of 2.
    EXPECT_EQ(e.sharp, 1);
  }
  for (uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(quad->valence[v], 2);
    EXPECT_EQ(quad->sharp_count[v], 2);
  }

  auto pair = MakeSubdivMesh(Points(6), {{0, 1, 4, 3}, {1, 2, 5, 4}});
  ASSERT_TRUE(PrepareTopology(*pair));
  // Two quads have 4 + 4 sides, and the one they share is stored once.
  ASSERT_EQ(pair->edges.size(), 7u);
  const SubdivEdge& shared = pair->edges[pair->face_edges[1]];  // corner 1 to 2 of face 0: (1, 4)
  // The smaller index comes first in an edge, whichever way a face walks it.
  EXPECT_EQ(shared.vertex0, 1u);
  EXPECT_EQ(shared.vertex1, 4u);
  EXPECT_EQ(shared.face1, 1);
  // Face 1 is (1, 2, 5, 4), so its side from corner 3 back to corner 0 runs from 4 to 1, the
  // shared edge seen from the other face.
  EXPECT_EQ(shared.corner1, 3);
  EXPECT_EQ(shared.sharp, 0);
  EXPECT_EQ(pair->valence[1], 3);
  // Vertex 1 has edges to 0, 2 and 4. The first two lie on the border and are sharp, while the
  // shared one is smooth.
  EXPECT_EQ(pair->sharp_count[1], 2);
}

TEST_F(SubdivTopology, RefusesWhatCannotBeSubdivided) {
  // Face (0,1,0,2) walks 0-1 and then 1-0, so one face alone can overuse an edge. In the fans,
  // face 0 brings two spokes and each later face one more, so face 254 brings the 256th, to rim
  // vertex 256 when the centre is first and 255 when it is last.
  const struct {
    const char* what;
    std::unique_ptr<SubdivMesh> mesh;
    int severity;
    std::string message;
  } kCases[] = {
      {"a face using an edge twice", MakeSubdivMesh(Points(3), {{0, 1, 0, 2}}), KI_SEVERITY_WARNING,
       "[subdiv] (null): edge (0,1) in face 0 used more than twice"},
      {"three faces on an edge", MakeSubdivMesh(Points(5), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}),
       KI_SEVERITY_WARNING, "[subdiv] (null): edge (0,1) in face 2 used more than twice"},
      {"256 edges at their smaller end", Fan(256, true), KI_SEVERITY_ERROR,
       "[subdiv] (null): edge (0,256) in face 254 has a vertex that exceeded the max valence limit of 255"},
      {"256 edges at their larger end", Fan(256, false), KI_SEVERITY_ERROR,
       "[subdiv] (null): edge (255,256) in face 254 has a vertex that exceeded the max valence limit of 255"},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_FALSE(PrepareTopology(*c.mesh)) << c.what;
    EXPECT_TRUE(c.mesh->failed) << c.what;
    // Bad topology sets `failed` and leaves `aborted` clear, so a caller can tell a refused mesh
    // from an interrupted one.
    EXPECT_FALSE(c.mesh->aborted) << c.what;
    EXPECT_EQ(Logged(c.severity, c.message), 1) << c.what;
    // A failed mesh stays failed: no later step works on it.
    EXPECT_FALSE(SubdivideOnce(*c.mesh, false)) << c.what;
  }
  // A valence of exactly 255 is still accepted, with the centre at either end of its spokes.
  for (const bool centre_first : {true, false}) {
    auto fan = Fan(255, centre_first);
    ASSERT_TRUE(PrepareTopology(*fan));
    EXPECT_EQ(fan->valence[centre_first ? 0 : 255], 255);
  }
}

TEST_F(SubdivTopology, AbortLeavesTheMeshUnchangedAndUnfailed) {
  auto cube = MakeCube();
  const std::vector<float> before = cube->vertex_data;
  TheRuntime().render->abort_flag.store(1);
  EXPECT_FALSE(SubdivideOnce(*cube, false));
  // The flag belongs to the runtime's render and not to this mesh, so it is cleared before the
  // checks.
  TheRuntime().render->abort_flag.store(0);
  EXPECT_TRUE(cube->aborted);
  EXPECT_FALSE(cube->failed);
  EXPECT_EQ(cube->vertex_data, before);
  EXPECT_EQ(cube->faceCount(), 6u);
  // An abort is silent, unlike a refused topology, which logs a message.
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(SubdivTopology, CreasesMarkEdgesAndTagVertices) {
  // Two quads side by side: (1, 4) is their shared edge, (0, 1) lies on the border.
  auto m = MakeSubdivMesh(Points(6), {{0, 1, 4, 3}, {1, 2, 5, 4}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  m->creases = {{1, 4, 0.5f}, {0, 1, 0.5f}, {0, 5, 2}, {2, 5, -1}, {2, 5, nan}};
  // Corner sharpness is keyed by vertex. Zero and NaN leave the vertex's counts as its edges made
  // them.
  m->corner_sharpness = {{3, 2.0f}, {5, 0.25f}, {2, 0.0f}, {0, nan}};
  ASSERT_TRUE(PrepareTopology(*m));
  EXPECT_EQ(Warnings("[subdiv] (null): crease specified on edge (0,5) but edge not found in mesh"), 1);

  // A fractional crease still sets `sharp` on its edge, yet the vertex counts below put it under
  // semi-sharp only.
  const SubdivEdge& inner = m->edges[m->face_edges[1]];
  EXPECT_TRUE(inner.sharp && inner.crease && inner.fractional);
  // A fractional crease on an edge with one face keeps the edge fully sharp.
  const SubdivEdge& border = m->edges[m->face_edges[0]];
  EXPECT_TRUE(border.sharp && border.crease);
  EXPECT_FALSE(border.fractional);
  // Negative and NaN sharpness count as no crease.
  const SubdivEdge& right = m->edges[m->face_edges[m->face_offsets[1] + 1]];
  // Entry 1 of face 1 runs from its corner 1 to its corner 2, vertices 2 and 5.
  EXPECT_EQ(right.vertex0, 2u);
  EXPECT_EQ(right.vertex1, 5u);
  EXPECT_FALSE(right.crease);

  // The loop below indexes this array, so the test has to stop here if it is empty.
  ASSERT_FALSE(m->semi_sharp_count.empty());
  // Vertex 1 has two sharp border edges and the 0.5 crease to 4, hence 2, 1 and 0.5. A corner
  // weighs as three edges: 2.0 at vertex 3 adds 3 to the sharp count, while the fractional 0.25 at
  // vertex 5 adds 3 to the semi-sharp count and 3 * 0.25 = 0.75 to the sum.
  const struct {
    uint32_t vertex;
    int sharp, semi;
    float semi_sum;
  } kTags[] = {
      {0, 2, 0, 0}, {1, 2, 1, 0.5f}, {4, 2, 1, 0.5f}, {3, 2 + 3, 0, 0}, {5, 2, 3, 0.75f}, {2, 2, 0, 0},
  };
  for (const auto& t : kTags) {
    EXPECT_EQ(m->sharp_count[t.vertex], t.sharp) << t.vertex;
    EXPECT_EQ(m->semi_sharp_count[t.vertex], t.semi) << t.vertex;
    EXPECT_FLOAT_EQ(m->semi_sharp_sum[t.vertex], t.semi_sum) << t.vertex;
  }
}

TEST_F(SubdivTopology, SharpCountsSaturate) {
  // Every spoke of a 255-fan creased and its centre a corner: 255 + 3 sharp edges must not wrap
  // around to a count that reads as a crease vertex.
  auto fan = Fan(255, true);
  for (uint32_t i = 1; i <= 255; ++i) fan->creases.push_back({0, i, kInfiniteSharpness});
  fan->corner_sharpness[0] = kInfiniteSharpness;
  ASSERT_TRUE(PrepareTopology(*fan));
  // In eight bits 258 would wrap to 2, so the count has to stop at 255.
  EXPECT_EQ(fan->sharp_count[0], 255);
}

TEST_F(SubdivTopology, AdjacencyOfTheCube) {
  auto cube = MakeCube();
  ASSERT_TRUE(PrepareTopology(*cube));
  BuildVertexFaces(*cube);
  ComputeQuadNeighbours(*cube);
  EXPECT_EQ(cube->edges.size(), 12u);
  EXPECT_EQ(cube->max_valence, 3);
  // The offsets have one entry more than there are vertices. The last is 24, the two ends of each
  // of 12 edges.
  for (uint32_t v = 0; v <= 8; ++v) EXPECT_EQ(cube->vertex_edge_offsets[v], 3 * v);
  for (uint32_t v = 0; v < 8; ++v) {
    ASSERT_EQ(cube->vertex_face_count[v], 3);
    for (uint32_t i = 0; i < 3; ++i) {
      // Three faces meet at each cube vertex, so the faces of vertex v start at 3 * v in the flat
      // list.
      const uint32_t f = cube->vertex_faces[3 * v + i];
      const uint32_t* corners = &cube->face_vertices[4 * f];
      EXPECT_NE(std::find(corners, corners + 4, v), corners + 4);
    }
  }
  for (uint32_t f = 0; f < 6; ++f)
    for (uint32_t j = 0; j < 4; ++j) {
      // There is one neighbour per side, four to a face. It must be another face, and that face
      // must list f among its own four.
      const uint32_t g = cube->quad_neighbours[4 * f + j];
      ASSERT_LT(g, 6u);
      EXPECT_NE(g, f);
      EXPECT_NE(std::find(&cube->quad_neighbours[4 * g], &cube->quad_neighbours[4 * g] + 4, f),
                &cube->quad_neighbours[4 * g] + 4);
    }
  ReleaseLevelTopology(*cube);
  EXPECT_FALSE(cube->topology_ready);
  EXPECT_TRUE(cube->edges.empty() && cube->valence.empty());
}

TEST(VertexPairTable, InlineOverflowAndLimit) {
  VertexPairTable t;
  ASSERT_TRUE(t.allocate(3));
  for (uint32_t i = 0; i < 255; ++i) ASSERT_TRUE(t.add(1, 100 + i, i)) << i;
  // A vertex holds at most 255 pairs. The refused one leaves the earlier pairs findable and cannot
  // be found itself.
  EXPECT_FALSE(t.add(1, 999, 0));
  for (uint32_t i = 0; i < 255; ++i) EXPECT_EQ(t.find(1, 100 + i), i);
  EXPECT_FALSE(t.find(1, 999));
  ASSERT_TRUE(t.add(2, 7, 70));
  ASSERT_TRUE(t.add(2, 7, 71));
  EXPECT_EQ(t.find(2, 7), 70u);  // the first pair in insertion order
  EXPECT_FALSE(t.find(0, 7));
  // The table was allocated for vertices 0 to 2, so vertex 3 is out of range: a lookup finds
  // nothing and an add is refused.
  EXPECT_FALSE(t.find(3, 7));
  EXPECT_FALSE(t.add(3, 7, 0));
  t.clear();
  EXPECT_EQ(t.vertexCount(), 0u);
  EXPECT_FALSE(t.find(2, 7));
}

}  // namespace
}  // namespace kivrel::testing
