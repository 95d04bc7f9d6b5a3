// Moving shapes, curved motion, instances and their changes between renders, and the root's
// hierarchy over many moving spheres against a brute-force search.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "scene/options.h"
#include "shapes/shape_scene.h"

namespace kivrel {
extern const KtNodeMethods kSphereMethods;
}

namespace kivrel::testing {
namespace {

using MotionAndInstances = ShapeScene;

KtArray* TranslationKeys(const std::vector<KtVector>& keys) {
  KtArray* a = KiArrayAllocate(1, uint8_t(keys.size()), KI_TYPE_MATRIX);
  for (size_t k = 0; k < keys.size(); ++k) {
    KtMatrix m;
    KiM4Translation(m, &keys[k]);
    KiArraySetMtx(a, uint32_t(k), m);
  }
  return a;
}

// The swept bounds reach the last key itself (curved motion samples the segment's end too).
TEST_F(MotionAndInstances, MovingSphereBoundsAndLateHit) {
  KtNode* sphere = KiNode("sphere");
  KiNodeSetArray(sphere, "matrix", TranslationKeys({{0, 0, 0}, {10, 0, 0}}));
  Prepare();
  EXPECT_NEAR(Root()->parent_bounds.max.x, 10.5f, 1e-4);
  EXPECT_NEAR(Root()->parent_bounds.min.x, -0.5f, 1e-4);
  const Hit late = Trace({9.9f, -5, 0}, {0, 1, 0}, 0.99f);
  ASSERT_TRUE(late.hit);
  EXPECT_NEAR(late.t, 4.5f, 1e-3);
  EXPECT_FALSE(Trace({9.9f, -5, 0}, {0, 1, 0}, 0.0f).hit);
}

// A quarter turn about z: the curved path keeps the radius, the straight blend of the two
// matrices cuts the corner.
TEST_F(MotionAndInstances, CurvedMotionKeepsTheRadius) {
  for (bool curved : {true, false}) {
    KtNode* options = KiNodeLookUpByName("options");
    KiNodeSetBool(options, "curved_motionblur", curved);
    KtNode* box = KiNode("box");
    KtArray* keys = KiArrayAllocate(1, 2, KI_TYPE_MATRIX);
    KtMatrix m;
    KiM4Identity(m);
    KiArraySetMtx(keys, 0, m);
    KiM4RotationZ(m, 90);
    KiArraySetMtx(keys, 1, m);
    KiNodeSetArray(box, "matrix", keys);
    Prepare();
    KtMatrix at, inv;
    LocalMatrixAtTime(box, at, inv, 0.5f);
    const KtPoint p = TransformPoint(at, {1, 0, 0});
    EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y), curved ? 1.0f : 0.70710678f, 1e-4) << curved;
    KiNodeDestroy(box);
  }
}

TEST_F(MotionAndInstances, InstanceComposesOrReplacesItsTargetsMatrix) {
  for (bool inherit : {true, false}) {
    KtNode* target = KiNode("sphere");
    SetTranslation(target, 0, 0, 5);
    KtNode* instance = KiNode("ginstance");
    KiNodeSetPtr(instance, "node", target);
    KiNodeSetBool(instance, "inherit_xform", inherit);
    SetTranslation(instance, 3, 0, 0);
    Prepare();
    const float z = inherit ? 5.0f : 0.0f;
    const Hit h = Trace({3, -5, z}, {0, 1, 0});
    ASSERT_TRUE(h.hit) << inherit;
    EXPECT_EQ(h.node, instance);
    EXPECT_NEAR(h.t, 4.5f, 1e-5);
    const Hit t = Trace({0, -5, 5}, {0, 1, 0});
    ASSERT_TRUE(t.hit);
    EXPECT_EQ(t.node, target);
    KiNodeDestroy(instance);
    KiNodeDestroy(target);
  }
}

TEST_F(MotionAndInstances, ChangesBetweenRenders) {
  KtNode* target = KiNode("sphere");
  KtNode* instance = KiNode("ginstance");
  KiNodeSetPtr(instance, "node", target);
  SetTranslation(instance, 3, 0, 0);
  Prepare();
  ASSERT_TRUE(Trace({3, -5, 0}, {0, 1, 0}).hit);

  // The instance moves again: it is where a fresh scene would put it, and its target stays.
  SetTranslation(instance, 0, 0, 4);
  Prepare();
  EXPECT_FALSE(Trace({3, -5, 0}, {0, 1, 0}).hit);
  const Hit moved = Trace({0, -5, 4}, {0, 1, 0});
  ASSERT_TRUE(moved.hit);
  EXPECT_EQ(moved.node, instance);
  EXPECT_NEAR(moved.t, 4.5f, 1e-5);
  EXPECT_NEAR(Root()->parent_bounds.max.z, 4.5f, 1e-5);

  // The target grows; the instance keeps its own copy of the old radius.
  KiNodeSetArray(target, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 2.0));
  Prepare();
  const Hit grown = Trace({0, -5, 0}, {0, 1, 0});
  ASSERT_TRUE(grown.hit);
  EXPECT_NEAR(grown.t, 3.0f, 1e-5);
  EXPECT_NEAR(ShapeDataOf(target)->local_bounds.max.x, 2.0f, 1e-6);
  EXPECT_NEAR(ShapeDataOf(instance)->local_bounds.max.x, 0.5f, 1e-6);
  const Hit kept = Trace({0, -5, 4}, {0, 1, 0});
  ASSERT_TRUE(kept.hit);
  EXPECT_NEAR(kept.t, 4.5f, 1e-5);

  // The target moves: the instance, which inherits its transformation, moves with it.
  SetTranslation(target, 0, 0, 10);
  Prepare();
  const Hit followed = Trace({0, -5, 14}, {0, 1, 0});
  ASSERT_TRUE(followed.hit);
  EXPECT_EQ(followed.node, instance);
  EXPECT_NEAR(followed.t, 4.5f, 1e-5);
  EXPECT_FALSE(Trace({0, -5, 4}, {0, 1, 0}).hit);
}

// With parallel initialisation the chain is followed before any wait, so a cycle is refused
// instead of waiting for itself; in list order the instance met second reports it.
// A sphere type whose bounds count their calls.
std::atomic<int> g_bounds_calls{0};
void CountedBounds(const KtNode* node, KtBBox* out, uint32_t keys) {
  ++g_bounds_calls;
  static_cast<const KtShapeMethods*>(kSphereMethods.tmethods)->bounds(node, out, keys);
}

// Instances that no ray reached keep their bounds from render to render: their target only
// built its accelerator meanwhile. Bounding each again is a pass over the target's geometry for
// every instance of it. The one that took the accelerator still follows a change of the target.
TEST_F(MotionAndInstances, UnreachedInstancesAreNotBoundedAgain) {
  static KtShapeMethods shape = *static_cast<const KtShapeMethods*>(kSphereMethods.tmethods);
  shape.bounds = CountedBounds;
  static const KtNodeMethods methods = {kSphereMethods.cmethods, &shape};
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "counted_sphere", nullptr, &methods, nullptr);
  KtNode* target = KiNode("counted_sphere");
  KtNode* instances[3];
  for (int i = 0; i < 3; ++i) {
    instances[i] = KiNode("ginstance");
    KiNodeSetPtr(instances[i], "node", target);
    SetTranslation(instances[i], 3.0f * float(i + 1), 0, 0);
  }
  Prepare();
  ASSERT_EQ(Trace({3, -5, 0}, {0, 1, 0}).node, instances[0]);

  g_bounds_calls = 0;
  Prepare();
  EXPECT_EQ(g_bounds_calls, 0);
  for (int i = 0; i < 3; ++i) {
    const Hit h = Trace({3.0f * float(i + 1), -5, 0}, {0, 1, 0});
    EXPECT_EQ(h.node, instances[i]) << i;
    EXPECT_NEAR(h.t, 4.5f, 1e-5) << i;
  }

  // The target changes: it is bounded again, and so is every instance that took its
  // accelerator (all three now).
  KiNodeSetArray(target, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 1.0));
  g_bounds_calls = 0;
  Prepare();
  EXPECT_EQ(g_bounds_calls, 4);
}

TEST_F(MotionAndInstances, InstanceCyclesAndRootAreRefused) {
  for (bool parallel : {false, true}) {
    KiNodeSetBool(KiNodeLookUpByName("options"), "parallel_node_init", parallel);
    KtNode* a = KiNode("ginstance");
    KtNode* b = KiNode("ginstance");
    KiNodeSetPtr(a, "node", b);
    KiNodeSetPtr(b, "node", a);
    KtNode* of_root = KiNode("ginstance");
    KiNodeSetPtr(of_root, "node", KiNodeLookUpByName("root"));
    KtNode* sphere = KiNode("sphere");
    Prepare();
    EXPECT_EQ(ShapeDataOf(a), nullptr) << parallel;
    EXPECT_EQ(ShapeDataOf(b), nullptr) << parallel;
    EXPECT_EQ(ShapeDataOf(of_root), nullptr) << parallel;
    EXPECT_TRUE(Trace({-5, 0, 0}, {1, 0, 0}).hit);
    for (KtNode* n : {a, b, of_root, sphere}) KiNodeDestroy(n);
  }
}

// The nearest entry of a ray into spheres whose centres move linearly between equally spaced
// keys, solved in double precision: an oracle independent of the shapes' own code.
struct MovingSphere {
  std::vector<KtVector> path;
  float radius;
};

double EntryDistance(const MovingSphere& s, KtPoint o, KtVector d, float time) {
  const size_t keys = s.path.size();
  KtVector c = s.path[0];
  if (keys > 1) {
    const double f = std::min(double(time), 0.999999) * double(keys - 1);
    const size_t k = size_t(f);
    const double w = f - double(k);
    const KtVector a = s.path[k], b = s.path[k + 1];
    c = {float(a.x + (b.x - a.x) * w), float(a.y + (b.y - a.y) * w), float(a.z + (b.z - a.z) * w)};
  }
  const double ox = double(o.x) - c.x, oy = double(o.y) - c.y, oz = double(o.z) - c.z;
  const double A = double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z;
  const double B = ox * d.x + oy * d.y + oz * d.z;
  const double C = ox * ox + oy * oy + oz * oz - double(s.radius) * s.radius;
  const double disc = B * B - A * C;
  if (disc < 0) return -1;
  const double t = (-B - std::sqrt(disc)) / A;
  return t > 0 ? t : -1;
}

// Spheres with 1, 2 and 5 keys: the root's hierarchy must find the nearest hit that testing
// every sphere one by one finds.
TEST_F(MotionAndInstances, RandomSpheresMatchBruteForce) {
  for (uint32_t keys : {1u, 2u, 5u}) {
    std::mt19937 rng(17 + keys);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<KtNode*> nodes;
    std::vector<MovingSphere> spheres;
    for (int i = 0; i < 20000; ++i) {
      MovingSphere m;
      m.radius = 0.002f + 0.01f * u(rng);
      KtVector p = {u(rng), u(rng), u(rng)};
      for (uint32_t k = 0; k < keys; ++k) {
        m.path.push_back(p);
        p = {p.x + 0.05f * (u(rng) - 0.5f), p.y + 0.05f * (u(rng) - 0.5f), p.z + 0.05f * (u(rng) - 0.5f)};
      }
      KtNode* s = KiNode("sphere");
      KiNodeSetArray(s, "radius", KiArray(1, 1, KI_TYPE_FLOAT, double(m.radius)));
      KiNodeSetArray(s, "matrix", TranslationKeys(m.path));
      nodes.push_back(s);
      spheres.push_back(std::move(m));
    }
    Prepare();
    int hits = 0;
    for (int r = 0; r < 300; ++r) {
      const KtPoint o = {u(rng), u(rng), -1};
      const KtVector d = {u(rng) - 0.5f, u(rng) - 0.5f, 1};
      const float time = u(rng);
      const Hit h = Trace(o, d, time);
      double best = 1e30;
      KtNode* nearest = nullptr;
      for (size_t i = 0; i < spheres.size(); ++i) {
        const double t = EntryDistance(spheres[i], o, d, time);
        if (t > 0 && t < best) best = t, nearest = nodes[i];
      }
      ASSERT_EQ(h.hit, nearest != nullptr) << keys << " ray " << r;
      if (!nearest) continue;
      ++hits;
      EXPECT_EQ(h.node, nearest) << keys << " ray " << r;
      EXPECT_NEAR(h.t, best, 1e-4 * best);
    }
    EXPECT_GT(hits, 30) << keys;
    for (KtNode* s : nodes) KiNodeDestroy(s);
  }
}

}  // namespace
}  // namespace kivrel::testing
