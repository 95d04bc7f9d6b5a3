// The distance of a shading point from the edges of its triangle or polygon, in pixels.
#include "mesh/hand_mesh.h"

namespace kivrel::testing {
namespace {

class WireframeTest : public HandMeshTest {
 protected:
  // The 2 x 3 rectangle seen from above; a screen step is 0.01 along x or y, so a pixel is
  // 0.01 wide on the surface.
  KtShaderGlobals* At(float x, float y) {
    const float s = x / 2, t = y / 3;
    const uint32_t prim = s >= t ? 0 : 1;
    const float u = s >= t ? s - t : s, v = s >= t ? t : t - s;
    return Shade(node_, prim, u, v, {x, y, 5}, {0, 0, -1}, 5);
  }
  void SetUp() override {
    HandMeshTest::SetUp();
    mesh_.Positions({{0, 0, 0}, {2, 0, 0}, {2, 3, 0}, {0, 3, 0}});
    mesh_.Uniform(4, {0, 1, 2, 3});
    node_ = Node(mesh_);
  }
  HandMesh mesh_;
  KtNode* node_ = nullptr;
};

TEST_F(WireframeTest, ThePointIsCoveredOnTheEdgesAndFreeAwayFromThem) {
  g_options->AA_samples = 1;
  const struct {
    const char* what;
    float x, y;
    int edge_type;
    float value;
  } kCases[] = {
      {"on the polygon's edge", 1, 0, 1, 0},
      {"far from every edge", 0.5f, 2, 1, 1},
      {"on the diagonal, as a polygon", 1, 1.5f, 1, 1},
      {"on the diagonal, as a triangle", 1, 1.5f, 0, 0},
      // A line of two pixels: one pixel from an edge lies half way through its soft border.
      {"in the soft border", 1, 0.01f, 2, 0.5f},
      {"an unknown edge type", 1, 0, 3, 1},
  };
  for (const auto& c : kCases) {
    KtShaderGlobals* sg = At(c.x, c.y);
    EXPECT_NEAR(KiWireframe(sg, 0.02f, false, c.edge_type), c.value, 1e-4f) << c.what;
  }
  KtShaderGlobals* sg = At(1, 0);
  sg->diffuse_depth = 1;
  EXPECT_EQ(KiWireframe(sg, 0.02f, false, 1), 1) << "reached by a diffuse ray";
}

TEST_F(WireframeTest, InRasterSpaceTheWidthIsInPixels) {
  g_options->AA_samples = 1;
  KtShaderGlobals* sg = At(1, 0.01f);
  // The footprint comes from the screen change of the point: 0.01 a pixel.
  EXPECT_NEAR(KiWireframe(sg, 2, true, 1), 0.5f, 1e-3f);
  EXPECT_NEAR(KiWireframe(sg, 0.5f, true, 1), 1, 1e-4f);
}

TEST_F(WireframeTest, TheEdgeLengthNeedsAPerspectiveRenderCamera) {
  EXPECT_EQ(KiShaderGlobalsEdgeLength(At(1, 1)), 1);
  EXPECT_EQ(KiShaderGlobalsEdgeLength(nullptr), 1);
}

}  // namespace
}  // namespace kivrel::testing
