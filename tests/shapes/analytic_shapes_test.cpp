// The analytic shapes met by rays through the scene root: distances, normals, (u, v), misses.
#include <cmath>

#include "shapes/shape_scene.h"

namespace kivrel::testing {
namespace {

using AnalyticShapes = ShapeScene;

TEST_F(AnalyticShapes, DefaultShapesAlongX) {
  const float s5 = std::sqrt(5.0f);
  const struct {
    const char* type;
    float t;
    KtVector normal;
  } kCases[] = {
      {"box", 4.5f, {-1, 0, 0}},
      {"sphere", 4.5f, {-1, 0, 0}},
      {"cylinder", 4.5f, {-1, 0, 0}},
      {"cone", 4.75f, {-2 / s5, 0, 1 / s5}},
  };
  for (const auto& c : kCases) {
    KtNode* node = KiNode(c.type);
    Prepare();
    const Hit h = Trace({-5, 0, 0}, {1, 0, 0});
    ASSERT_TRUE(h.hit) << c.type;
    EXPECT_EQ(h.node, node);
    EXPECT_NEAR(h.t, c.t, 1e-5) << c.type;
    EXPECT_NEAR(h.normal.x, c.normal.x, 1e-5) << c.type;
    EXPECT_NEAR(h.normal.y, c.normal.y, 1e-5) << c.type;
    EXPECT_NEAR(h.normal.z, c.normal.z, 1e-5) << c.type;
    KiNodeDestroy(node);
  }
}

TEST_F(AnalyticShapes, RaysAlongTheCylinderAxisAndThroughADiskHoleMiss) {
  KtNode* cylinder = KiNode("cylinder");
  Prepare();
  EXPECT_FALSE(Trace({0, 0, -5}, {0, 0, 1}).hit);
  EXPECT_FALSE(Trace({0.2f, 0, -5}, {0, 0, 1}).hit);  // inside the radius, no caps
  KiNodeDestroy(cylinder);

  KtNode* disk = KiNode("disk");
  KiNodeSetFlt(disk, "hole", 0.2f);
  Prepare();
  EXPECT_FALSE(Trace({0.1f, 0, 5}, {0, 0, -1}).hit);
  const Hit ring = Trace({0.3f, 0, 5}, {0, 0, -1});
  ASSERT_TRUE(ring.hit);
  EXPECT_NEAR(ring.t, 5, 1e-6);
}

TEST_F(AnalyticShapes, SphereUOnTheFourAxes) {
  KiNode("sphere");
  Prepare();
  const struct {
    KtPoint from;
    float u;
  } kCases[] = {{{5, 0, 0}, 0}, {{0, 0, -5}, 0.25f}, {{-5, 0, 0}, 0.5f}, {{0, 0, 5}, 0.75f}};
  for (const auto& c : kCases) {
    const Hit h = Trace(c.from, {-c.from.x / 5, 0, -c.from.z / 5});
    ASSERT_TRUE(h.hit);
    EXPECT_NEAR(h.u, c.u, 1e-4) << c.from.x << " " << c.from.z;
    EXPECT_NEAR(h.v, 0.5f, 1e-4);
  }
  const Hit top = Trace({0, 5, 0}, {0, -1, 0});
  EXPECT_NEAR(top.v, 1, 1e-4);
}

// Turned by 45 degrees about z, the box's upper left face faces (-1, 1, 0) / sqrt(2); a ray
// along x above the corner meets that face, and the normal must come from the object's axes.
TEST_F(AnalyticShapes, TurnedBoxGivesTheNormalOfTheFaceHit) {
  KtNode* box = KiNode("box");
  KtMatrix m;
  KiM4RotationZ(m, 45);
  KiNodeSetMatrix(box, "matrix", m);
  Prepare();
  const float r = 1 / std::sqrt(2.0f);
  for (float y : {0.05f, 0.2f, 0.6f}) {
    const Hit h = Trace({-5, y, 0}, {1, 0, 0});
    ASSERT_TRUE(h.hit) << y;
    EXPECT_NEAR(h.normal.x, -r, 1e-5) << y;
    EXPECT_NEAR(h.normal.y, r, 1e-5) << y;
  }
  const Hit below = Trace({-5, -0.2f, 0}, {1, 0, 0});
  EXPECT_NEAR(below.normal.y, -r, 1e-5);
}

TEST_F(AnalyticShapes, PlaneHitRecordsXAndZ) {
  KiNode("plane");
  Prepare();
  const Hit h = Trace({2, 5, 3}, {0, 0, -1});
  ASSERT_TRUE(h.hit);
  EXPECT_FLOAT_EQ(h.t, 3);
  EXPECT_FLOAT_EQ(h.u, 2);
  EXPECT_FLOAT_EQ(h.v, 0);
  EXPECT_FALSE(Trace({0, 0, 1}, {1, 0, 0}).hit);
}

TEST_F(AnalyticShapes, EmptyAndBadShapesStayOutOfTheScene) {
  KtNode* box = KiNode("box");
  KiNodeSetPnt(box, "min", 1, 1, 1);
  KtNode* sphere = KiNode("sphere");
  KiNodeSetArray(sphere, "radius", KiArray(0, 1, KI_TYPE_FLOAT));
  Prepare();
  EXPECT_EQ(TheUniverse()->objects.size(), 0u);
  EXPECT_EQ(ShapeDataOf(sphere), nullptr);
  EXPECT_FALSE(Trace({-5, 0, 0}, {1, 0, 0}).hit);
}

}  // namespace
}  // namespace kivrel::testing
