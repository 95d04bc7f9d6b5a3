// The analytic shapes met by rays through the scene root: distances, normals, (u, v), misses.
#include <cmath>

#include "ki/shader_globals.h"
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

namespace kivrel::testing {
namespace {

// A ray leaving a shape's surface, tested against that same shape, keeps only the crossing
// farther from its origin; a disk or plane, which it cannot meet again, gives none.
TEST_F(AnalyticShapes, RaysLeavingTheirOwnSurface) {
  const struct {
    const char* type;
    KtPoint origin;
    KtVector dir;
    int hits;
    float t;
  } kCases[] = {
      {"box", {-0.5f, 0, 0}, {1, 0, 0}, 1, 1.0f},      {"sphere", {-0.5f, 0, 0}, {1, 0, 0}, 1, 1.0f},
      {"cylinder", {-0.5f, 0, 0}, {1, 0, 0}, 1, 1.0f}, {"disk", {0, 0, 0}, {0, 0.6f, 0.8f}, 0, 0},
      {"plane", {0, 0, 0}, {0, 0.6f, -0.8f}, 0, 0},
  };
  for (const auto& c : kCases) {
    KtNode* node = KiNode(c.type);
    Prepare();
    MemPoolScope scope(pool_);
    ObjectRef self;
    self.node = node;
    IsectRay ray;
    ray.origin = c.origin;
    ray.dir = c.dir;
    ray.type = KI_RAY_REFLECTION;
    ray.origin_ref = &self;
    ComputeReciprocals(&ray);
    HitList* list = HitListCreate(pool_, 4, 1e30f, false);
    ObjectRef ref = self;
    GetOrCreateAccel(node, 0);
    ShapeDataOf(node)->accel->intersect(&ref, &ray, list);
    ASSERT_EQ(int(list->count), c.hits) << c.type;
    if (c.hits) {
      EXPECT_NEAR(list->entries()[0].t, c.t, 1e-5) << c.type;
    }
    KiNodeDestroy(node);
  }
}

// dN = dP / r on the side the ray sees, r in world units: a quarter turn must not lose the
// sphere's scale.
TEST_F(AnalyticShapes, SphereNormalDerivativesFollowTheRadiusAndTheSide) {
  KtNode* sphere = KiNode("sphere");
  Prepare();
  const KtShapeMethods* methods = ShapeMethodsOf(sphere);
  ASSERT_NE(methods->hitDerivatives, nullptr);
  KtShaderGlobals sg{};
  sg.object = sphere;
  KiM4RotationZ(sg.object_to_world, 90);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sg.object_to_world[i][j] *= 2;  // radius 1 in the world
  sg.dp_dx = {0.1f, 0, 0};
  sg.dp_dy = {0, 0.2f, 0};
  sg.geo_normal = sg.geo_normal_facing = {0, 1, 0};
  methods->hitDerivatives(&sg);
  EXPECT_NEAR(sg.dn_dx.x, 0.1f, 1e-5);
  EXPECT_NEAR(sg.dn_dy.y, 0.2f, 1e-5);
  sg.geo_normal_facing = {0, -1, 0};
  methods->hitDerivatives(&sg);
  EXPECT_NEAR(sg.dn_dx.x, -0.1f, 1e-5);
}

}  // namespace
}  // namespace kivrel::testing
