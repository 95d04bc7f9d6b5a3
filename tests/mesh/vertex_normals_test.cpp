// Vertex normals: the corner normals of a smoothed cube point along its diagonals, every key
// gets normals of its own positions, and what no triangle (or only a degenerate one) touches
// adds nothing.
#include <cmath>

#include "mesh/unprepared_mesh.h"

namespace kivrel::testing {
namespace {

using VertexNormals = UnpreparedMeshTest;

void ExpectNear(const KtVector& a, const KtVector& b, float tolerance, const char* what, int i) {
  EXPECT_NEAR(a.x, b.x, tolerance) << what << " " << i;
  EXPECT_NEAR(a.y, b.y, tolerance) << what << " " << i;
  EXPECT_NEAR(a.z, b.z, tolerance) << what << " " << i;
}

TEST_F(VertexNormals, SmoothedCubeCornersPointAlongTheDiagonals) {
  for (bool ccw : {true, false}) {
    PolyMeshRelease(mesh_);
    g_options->CCW_points = ccw;
    // Vertex i at (+-1, +-1, +-1) by its bits; faces run counter-clockwise seen from outside.
    std::vector<KtPoint> points;
    for (int i = 0; i < 8; ++i)
      points.push_back({i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f});
    Build(std::vector<uint32_t>(6, 4),
          {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5}, points);
    PolyMeshPrepareTriangles(node_);
    PolyMeshComputeNormals(node_);
    ASSERT_EQ(mesh_->num_normals, 8u);
    EXPECT_TRUE(mesh_->nidxs->borrowed);
    EXPECT_EQ(Values(mesh_->nidxs), Values(mesh_->vidxs));
    const float s = (ccw ? 1.0f : -1.0f) / std::sqrt(3.0f);
    for (int i = 0; i < 8; ++i)
      ExpectNear(mesh_->nlist[i], {points[i].x * s, points[i].y * s, points[i].z * s}, 1e-3f,
                 ccw ? "ccw" : "cw", i);
  }
}

TEST_F(VertexNormals, EachKeyFromItsOwnPositions) {
  // A unit quad and a triangle whose last two corners coincide; vertex 4 belongs to no face.
  // Key 1 tilts the quad into the plane z = x.
  const std::vector<KtPoint> points = {
      {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5},  // key 0
      {0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 0}, {5, 5, 5},  // key 1
  };
  Build({4, 3}, {0, 1, 2, 3, 0, 1, 1}, points, 2);
  PolyMeshPrepareTriangles(node_);
  PolyMeshComputeNormals(node_);
  ASSERT_EQ(mesh_->num_normals, 5u);
  const float h = 1.0f / std::sqrt(2.0f);
  const KtVector expected[2] = {{0, 0, 1}, {-h, 0, h}};
  for (int k = 0; k < 2; ++k) {
    for (int v = 0; v < 4; ++v) ExpectNear(mesh_->nlist[5 * k + v], expected[k], 1e-6f, "key", k);
    ExpectNear(mesh_->nlist[5 * k + 4], {0, 0, 0}, 0.0f, "unused vertex at key", k);
  }
}

}  // namespace
}  // namespace kivrel::testing
