// A NURBS surface traced as the polymesh it becomes: the parabola z = x^2 as a degree-2 patch.
#include <cmath>
#include <random>

#include "mesh/polymesh.h"
#include "shapes/shape_scene.h"

namespace kivrel::testing {
namespace {

using NurbsTrace = ShapeScene;

KtNode* ParabolaPatch() {
  const float knots[] = {0, 0, 0, 1, 1, 1};
  float cvs[27];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      float* c = cvs + 3 * (3 * j + i);
      c[0] = 0.5f * i, c[1] = 0.5f * j, c[2] = i == 2 ? 1.0f : 0.0f;
    }
  KtNode* n = KiNode("nurbs");
  KiNodeSetInt(n, "degree_u", 2);
  KiNodeSetInt(n, "degree_v", 2);
  KiNodeSetArray(n, "knots_u", KiArrayConvert(6, 1, KI_TYPE_FLOAT, knots));
  KiNodeSetArray(n, "knots_v", KiArrayConvert(6, 1, KI_TYPE_FLOAT, knots));
  KiNodeSetArray(n, "cvs", KiArrayConvert(27, 1, KI_TYPE_FLOAT, cvs));
  KiNodeSetBool(n, "smoothing", true);
  return n;
}

// The chords of 14 quads along x stand at most (1/14)^2 / 4 = 0.00128 above the parabola.
TEST_F(NurbsTrace, HitsLieOnTheParabolaWithFiniteNormalsToTheEdges) {
  KtNode* patch = ParabolaPatch();
  Prepare();
  ASSERT_NE(PolyMeshOf(patch), nullptr);
  EXPECT_EQ(PolyMeshOf(patch)->num_vertices, 15u * 15u);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> inside(0.0005f, 0.9995f);
  for (int k = 0; k < 2000; ++k) {
    float x = inside(random), y = inside(random);
    if (k % 4 == 1) x = k % 8 == 1 ? 0.0005f : 0.9995f;  // along the clamped edges
    if (k % 4 == 2) y = k % 8 == 2 ? 0.0005f : 0.9995f;
    const Hit h = Trace({x, y, 3}, {0, 0, -1});
    ASSERT_TRUE(h.hit) << x << " " << y;
    const float z = 3 - h.t;
    EXPECT_GE(z - x * x, -1e-6f) << x;
    EXPECT_LE(z - x * x, 0.0013f) << x;
    ASSERT_TRUE(std::isfinite(h.normal.x) && std::isfinite(h.normal.y) && std::isfinite(h.normal.z));
    // The facet's normal leans against the slope 2x of the parabola.
    EXPECT_NEAR(h.normal.x / h.normal.z, -2 * x, 0.08f) << x;
  }
}

}  // namespace
}  // namespace kivrel::testing
