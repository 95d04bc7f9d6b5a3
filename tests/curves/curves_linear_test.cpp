// Linear curves become Bezier curves through their points, with handles shortened at corners
// by the radius; refused counts leave the node as it was given.
#include <cmath>

#include "curves/curves_fixture.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

class LinearCurves : public CurvesTest {
 protected:
  void SetUp() override {
    CurvesTest::SetUp();
    KiNodeSetBool(Options(), "preserve_scene_data", true);
  }
  static std::vector<KtPoint> PointsOf(const KtNode* n) {
    const KtArray* a = KiNodeGetArray(n, "points");
    const auto* p = static_cast<const KtPoint*>(a->data);
    return {p, p + uint64_t(a->nelements) * a->nkeys};
  }
  static std::vector<uint32_t> CountsOf(const KtNode* n) {
    const KtArray* a = KiNodeGetArray(n, "num_points");
    const auto* p = static_cast<const uint32_t*>(a->data);
    return {p, p + a->nelements};
  }
};

TEST_F(LinearCurves, AStraightPolylineGetsHandlesAThirdAlong) {
  KtNode* n = Make("linear", {3}, {{0, 0, 0}, {3, 0, 0}, {6, 0, 0}});
  ASSERT_NE(Init(n), nullptr);
  EXPECT_EQ(CountsOf(n), std::vector<uint32_t>{7});
  EXPECT_STREQ(KiNodeGetStr(n, "basis"), "bezier");
  const std::vector<KtPoint> p = PointsOf(n);
  ASSERT_EQ(p.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(p[i].x, float(i), 1e-5f) << i;
    EXPECT_EQ(p[i].y, 0.0f);
  }
}

TEST_F(LinearCurves, CornerHandlesAreShortenedByTheRadius) {
  KtNode* n = Make("linear", {3}, {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}}, {1.0f});
  ASSERT_NE(Init(n), nullptr);
  const std::vector<KtPoint> p = PointsOf(n);
  ASSERT_EQ(p.size(), 7u);
  const KtPoint corner = p[3];
  for (int h : {2, 4}) {
    const float d = std::hypot(p[h].x - corner.x, p[h].y - corner.y);
    EXPECT_NEAR(d, 0.1f / std::sqrt(0.5f), 1e-4f) << h;
  }
  EXPECT_NEAR(p[1].x, 1.0f, 1e-5f);  // the end handles keep a third of their segment
}

TEST_F(LinearCurves, EveryCurveAndKeyIsConvertedWithItsOwnRadius) {
  // Two curves of 2 points over two keys, one radius per curve.
  std::vector<KtPoint> keys = {{0, 0, 0}, {3, 0, 0}, {0, 1, 0}, {3, 1, 0}};
  std::vector<KtPoint> moved = keys;
  for (KtPoint& q : moved) q.z = 1;
  keys.insert(keys.end(), moved.begin(), moved.end());
  KtNode* n = Make("linear", {2, 2}, keys, {0.1f, 0.2f}, 2);
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(CountsOf(n), std::vector<uint32_t>{4});  // equal counts collapse
  EXPECT_EQ(c->num_keys, 2u);
  EXPECT_EQ(c->points_per_key, 8u);
  EXPECT_EQ(c->points[8 + 5][2], 1.0f);
  EXPECT_NEAR(c->points[5][0], 1.0f, 1e-5f);
}

TEST_F(LinearCurves, RefusedCountsLeaveTheNodeAsGiven) {
  const struct {
    std::vector<uint32_t> counts;
    uint32_t points;
    const char* error;
  } kCases[] = {
      {{2, 1}, 3, "[curves] strand: invalid number of points on curve 1 (found 1, expected >1)"},
      {{2}, 5, "[curves] strand: linear curve has an invalid number of points (2)"},
      {{1}, 4, "[curves] strand: linear curve has an invalid number of points (1)"},
      {{2, 3}, 4, "[curves] strand: invalid number of points (found 4, expected 5)"},
      {{3, 2}, 5, nullptr},
  };
  for (const auto& c : kCases) {
    Forget();
    KtNode* n = Make("linear", c.counts, Line(c.points));
    const bool ok = Init(n) != nullptr;
    EXPECT_EQ(ok, c.error == nullptr);
    if (!c.error) continue;
    EXPECT_EQ(Errors(c.error), 1) << c.error;
    EXPECT_EQ(CountsOf(n), c.counts);
    EXPECT_EQ(PointsOf(n).size(), c.points);
    EXPECT_STREQ(KiNodeGetStr(n, "basis"), "linear");
  }
}

TEST_F(LinearCurves, OrientationsAreDroppedWithAWarning) {
  KtNode* n = Make("linear", {2}, Line(2));
  KiNodeSetArray(n, "orientations", PointArray(Line(2), 1, KI_TYPE_VECTOR));
  KiNodeSetStr(n, "mode", "oriented");
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->orientations, nullptr);
  EXPECT_EQ(Warnings("[curves] strand: orientations for linear curves not supported"), 1);
}

}  // namespace
}  // namespace kivrel::testing
