// The light lookup tree against brute force over random boxes, its shape where the split rule
// decides it, and its box tests.
#include "trace/light_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/mem_pool.h"
#include "ki/version.h"
#include "scene/log_capture.h"
#include "scene/node_types.h"
#include "trace/light_record.h"

namespace kivrel::testing {
namespace {

constexpr KtBBox kUnbounded = {{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}};

class LightTreeTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_TRUE(InstallNodeEntry(KI_NODE_LIGHT, KI_TYPE_NONE, "box_light", nullptr,
                                 MethodsOf<LightHeadOnly>(), KI_VERSION));
    scratch_ = MemPoolCreate(1024);
    pool_ = MemPoolCreate(1 << 16);
  }
  void TearDown() override {
    MemPoolDestroy(scratch_);
    MemPoolDestroy(pool_);
    LoggedTest::TearDown();
  }

  KtNode* Light(const KtBBox& box) {
    KtNode* light = KiNode("box_light");
    MutableLightDataOf(light)->influence_box = box;
    lights_.push_back(light);
    return light;
  }
  // Lights along x: [2i, 2i + 1] for each i, the unit interval on y and z.
  void LightsAlongX(int n) {
    for (int i = 0; i < n; ++i) Light({{2.0f * float(i), 0, 0}, {2.0f * float(i) + 1, 1, 1}});
  }
  LightTreeRef Build() {
    KtBBox box;
    return tree_.root = BuildLightTree(tree_, lights_.data(), int32_t(lights_.size()), scratch_, 0, &box);
  }
  std::vector<KtNode*> Query(const KtPoint& p) {
    KtShaderGlobals sg{};
    sg.point = p;
    LightListBuilder list;
    list.pool = pool_;
    EXPECT_TRUE(QueryLightTree(tree_, tree_.root, &list, &sg, LightTreeQuery::kPoint));
    return {list.lights, list.lights + list.count};
  }
  std::vector<KtNode*> BruteForce(const KtPoint& p) const {
    std::vector<KtNode*> found;
    for (KtNode* light : lights_)
      if (KiBBoxInside(LightInfluenceBox(light), p)) found.push_back(light);
    return found;
  }
  std::vector<KtNode*> LeafLights(LightTreeRef r) const {
    KtNode* const* first = tree_.leafLights(r);
    return {first, first + tree_.leaf(r).count};
  }

  LightTree tree_;
  std::vector<KtNode*> lights_;
  MemPool* scratch_ = nullptr;
  MemPool* pool_ = nullptr;
};

// Sets that no split can serve stay together, in their order.
TEST_F(LightTreeTest, SmallOrInseparableSetsAreOneLeaf) {
  LightsAlongX(4);
  ASSERT_LT(Build(), 0) << "four lights never split";
  EXPECT_EQ(LeafLights(tree_.root), lights_);

  tree_ = {};
  lights_.clear();
  for (int i = 0; i < 12; ++i) Light({{0, 0, 0}, {1, 1, 1}});
  ASSERT_LT(Build(), 0) << "identical boxes leave one side empty";
  EXPECT_EQ(LeafLights(tree_.root), lights_);
  EXPECT_TRUE(tree_.nodes.empty());
}

// Five lights on x split at the face closest to the centre, 5 (a max face, found before the
// min face 4 at the same distance): three below, two above. A sixth light with a face on the
// centre moves the split there and leaves the third light straddling it, in a node of its own
// beside the two sides.
TEST_F(LightTreeTest, SplitsAtTheFaceClosestToTheCentre) {
  LightsAlongX(5);
  ASSERT_EQ(Build(), 0);
  ASSERT_EQ(tree_.nodes.size(), 1u);
  const LightTreeNode& root = tree_.nodes[0];
  EXPECT_EQ(LeafLights(root.first), std::vector<KtNode*>(lights_.begin(), lights_.begin() + 3));
  EXPECT_EQ(LeafLights(root.next), std::vector<KtNode*>(lights_.begin() + 3, lights_.end()));
  EXPECT_EQ(root.box.min.x, 0.0f);
  EXPECT_EQ(root.box.max.x, 9.0f);

  tree_ = {};
  KtNode* centred = Light({{4.5f, 0, 0}, {5.5f, 1, 1}});
  ASSERT_EQ(Build(), 1);
  const LightTreeNode& both = tree_.nodes[1];
  EXPECT_EQ(both.first, 0);
  EXPECT_EQ(LeafLights(both.next), std::vector<KtNode*>{lights_[2]});
  const LightTreeNode& sides = tree_.nodes[0];
  EXPECT_EQ(LeafLights(sides.first), std::vector<KtNode*>(lights_.begin(), lights_.begin() + 2));
  EXPECT_EQ(LeafLights(sides.next), (std::vector<KtNode*>{lights_[3], lights_[4], centred}));
}

// Random boxes of every kind a scene has: small and large, flat, duplicated and unbounded;
// points anywhere and on the faces. Every query finds exactly what brute force finds.
TEST_F(LightTreeTest, QueriesFindWhatBruteForceFinds) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> where(-500, 500), size(0.5f, 60);
  const auto corner = [&] { return KtPoint{where(random), where(random), where(random)}; };
  for (int i = 0; i < 400; ++i) {
    const KtPoint lo = corner();
    const float s = i % 50 == 7 ? 0.0f : size(random);  // some flat in x and z
    Light({lo, {lo.x + s, lo.y + size(random), lo.z + s * 2}});
    if (i % 40 == 3) Light(LightInfluenceBox(lights_.back()));
    if (i % 100 == 11) Light(kUnbounded);
  }
  Build();
  ASSERT_GE(tree_.root, 0);

  std::vector<KtPoint> points;
  for (int i = 0; i < 3000; ++i) points.push_back(corner());
  for (size_t i = 0; i < lights_.size(); i += 7) {
    const KtBBox b = LightInfluenceBox(lights_[i]);
    points.push_back(b.min);
    points.push_back({b.max.x, b.min.y, b.max.z});
  }
  size_t found = 0;
  for (const KtPoint& p : points) {
    MemPoolScope scope(pool_);
    std::vector<KtNode*> got = Query(p);
    std::vector<KtNode*> expected = BruteForce(p);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got, expected) << "at " << p.x << " " << p.y << " " << p.z;
    found += got.size();
  }
  EXPECT_GT(found, points.size() * 4) << "more than the four unbounded lights that every list holds";
}

TEST_F(LightTreeTest, ListsGrowByDoublingFromEight) {
  for (int i = 0; i < 20; ++i) Light({{-1, -1, -1}, {1, 1, 1}});
  LightsAlongX(10);
  Build();
  KtShaderGlobals sg{};
  LightListBuilder list;
  list.pool = pool_;
  ASSERT_TRUE(QueryLightTree(tree_, tree_.root, &list, &sg, LightTreeQuery::kPoint));
  EXPECT_EQ(list.count, 21);  // the twenty, and the first light along x touches the origin
  EXPECT_EQ(list.capacity, 32);

  list = {};  // no pool to grow into
  EXPECT_FALSE(QueryLightTree(tree_, tree_.root, &list, &sg, LightTreeQuery::kPoint));
  EXPECT_EQ(list.count, 0);
}

// The segment runs from the ray's origin to its length, whichever way the ray points.
TEST_F(LightTreeTest, SegmentsMeetTheBoxesAlongThem) {
  const KtBBox box = {{4, -1, -1}, {6, 1, 1}};
  const struct {
    KtVector dir;
    double length;
    bool meets;
  } kCases[] = {
      {{1, 0, 0}, 10, true},   {{1, 0, 0}, 4.5, true}, {{1, 0, 0}, 3.9, false},
      {{-1, 0, 0}, 10, false}, {{0, 1, 0}, 10, false}, {{0.6f, 0.8f, 0}, 10, false},
  };
  for (const auto& c : kCases) {
    KtShaderGlobals sg{};
    sg.ray_dir = c.dir;
    sg.ray_length = c.length;
    EXPECT_EQ(LightBoxOverlapsSegment(&sg, box), c.meets) << c.dir.x << " " << c.dir.y << " " << c.length;
  }
}

}  // namespace
}  // namespace kivrel::testing
