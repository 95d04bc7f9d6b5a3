// The scene root as an object list: the accelerator it makes and counts, and members traced
// through the records the list keeps beside them.
#include <gtest/gtest.h>

#include "core/stats.h"
#include "shape_scene.h"

namespace kivrel::testing {
namespace {

class ListAggregateTest : public ShapeScene {
 protected:
  static KtNode* Sphere(float x, float radius) {
    KtNode* s = KiNode("sphere");
    KiNodeSetArray(s, "radius", KiArrayConvert(1, 1, KI_TYPE_FLOAT, &radius));
    SetTranslation(s, x, 0, 0);
    return s;
  }
  static GeometryRecord Lists(uint32_t* list_accels, uint32_t* bvh_accels) {
    ThreadStats* sum = SumAllThreadStats();
    const GeometryRecord row = sum->geometry[GeometryRecord::kLists];
    *list_accels = sum->accel_list;
    *bvh_accels = sum->accel_bvh;
    ThreadStats::destroy(sum);
    return row;
  }
};

TEST_F(ListAggregateTest, TheRootCountsItsAcceleratorAndItsKind) {
  const struct {
    int spheres;
    const char* accel;
  } kCases[] = {{1, "list"}, {2, "bvh4"}, {3, "bvh4"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.accel);
    TearDown();
    SetUp();
    for (int i = 0; i < c.spheres; ++i) Sphere(3.0f * float(i), 1);
    Prepare();
    ResetAllThreadStats();
    EXPECT_TRUE(Trace({0, 0, 5}, {0, 0, -1}).hit);
    ASSERT_NE(Root()->accel, nullptr);
    EXPECT_STREQ(Root()->accel->name(), c.accel);
    uint32_t lists = 0, bvhs = 0;
    const GeometryRecord row = Lists(&lists, &bvhs);
    EXPECT_EQ(row.hit, 1u);  // the report's "lists" row reads hit over objects
    EXPECT_GE(c.spheres == 1 ? lists : bvhs, 1u);
  }
}

// A member that is reset and made again between renders has a new record; the list must
// trace it through that one, with its new size, not through what it committed.
TEST_F(ListAggregateTest, AMemberMadeAgainIsTracedThroughItsNewRecord) {
  KtNode* a = Sphere(0, 1);
  Sphere(3, 1);
  Prepare();
  const Hit first = Trace({0, 0, 5}, {0, 0, -1});
  ASSERT_TRUE(first.hit);
  EXPECT_EQ(first.node, a);
  EXPECT_NEAR(first.t, 4, 1e-4);

  KiNodeReset(a);
  const float radius = 2;
  KiNodeSetArray(a, "radius", KiArrayConvert(1, 1, KI_TYPE_FLOAT, &radius));
  Prepare();
  const Hit second = Trace({0, 0, 5}, {0, 0, -1});
  ASSERT_TRUE(second.hit);
  EXPECT_EQ(second.node, a);
  EXPECT_NEAR(second.t, 3, 1e-4);
}

}  // namespace
}  // namespace kivrel::testing
