// The shape queries of curves on hits made by hand: the box of the curves, the strip and tube
// frames, the strip coordinate, and the user-data record of a segment.
#include <cmath>

#include "accel/hit_list.h"
#include "core/mem_pool.h"
#include "curves/curves_fixture.h"
#include "trace/user_data.h"

namespace kivrel::testing {
namespace {

using CurvesShading = CurvesTest;

TEST_F(CurvesShading, BoundsCoverTheKeysAskedForWidenedByTheLargestRadius) {
  std::vector<KtPoint> keys = {{0, 0, 0}, {1, 2, 0}, {2, -1, 0}, {3, 0, 0}};
  for (int i = 0; i < 4; ++i) keys.push_back({keys[i].x, keys[i].y, 5});
  KtNode* n = Make("bezier", {4}, keys, {0.1f, 0.3f}, 2);
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  KtBBox all, second;
  CurvesBounds(n, &all, kAllKeys);
  CurvesBounds(n, &second, 1);
  EXPECT_FLOAT_EQ(all.min.z, -0.3f);
  EXPECT_FLOAT_EQ(all.max.z, 5.3f);
  EXPECT_FLOAT_EQ(all.max.y, 2.3f);
  EXPECT_FLOAT_EQ(second.min.z, 4.7f);
  EXPECT_FLOAT_EQ(second.min.x, -0.3f);
}

TEST_F(CurvesShading, BSplineBoundsAreTheExtentOfTheCurveNotOfItsPoints) {
  KtNode* n = Make("b-spline", {4}, {{0, 0, 0}, {1, 3, 0}, {2, 3, 0}, {3, 0, 0}}, {0.0f});
  ASSERT_NE(Init(n), nullptr);
  KtBBox box;
  CurvesBounds(n, &box, kAllKeys);
  // The segment runs from (P0 + 4 P1 + P2) / 6 to (P1 + 4 P2 + P3) / 6, highest at t = 0.5.
  EXPECT_NEAR(box.min.x, 1.0f, 1e-5f);
  EXPECT_NEAR(box.max.x, 2.0f, 1e-5f);
  EXPECT_NEAR(box.min.y, 2.5f, 1e-5f);
  EXPECT_NEAR(box.max.y, 2.875f, 1e-5f);
}

struct Geometry {
  KtVector ng, n, dpdu, dpdv;
  float u;
};

Geometry Shade(KtNode* node, uint32_t prim, float u, float v, KtPoint p, KtVector dir) {
  HitEntry hit{};
  hit.u = u, hit.v = v, hit.prim = prim;
  hit.robj.node = node;
  Geometry g{};
  CurvesShadingGeometry(&dir, nullptr, &hit, &p, &g.ng, &g.n, &g.dpdu, &g.dpdv, 0, 0, nullptr);
  g.u = hit.u;
  return g;
}

TEST_F(CurvesShading, RibbonsFaceTheRayAndNumberTheirWidthAcross) {
  KtNode* n = Make("bezier", {4}, Line(4));
  ASSERT_NE(Init(n), nullptr);
  const Geometry centre = Shade(n, 0, 0, 0.5f, {1.5f, 0, 0}, {0, 0, -1});
  EXPECT_NEAR(centre.n.z, 1, 1e-6f);
  EXPECT_NEAR(centre.dpdv.x, 1, 1e-6f);
  EXPECT_EQ(centre.u, 0.5f);
  EXPECT_EQ(Shade(n, 0, 1, 0.5f, {1.5f, 0.1f, 0}, {0, 0, -1}).u, 1.0f);
  EXPECT_EQ(Shade(n, 0, 1, 0.5f, {1.5f, -0.1f, 0}, {0, 0, -1}).u, 0.0f);
  // Along the tangent there is no strip to face: the normal is the reversed ray.
  const Geometry along = Shade(n, 0, 0, 0.5f, {1.5f, 0, 0}, {1, 0, 0});
  EXPECT_EQ(along.n.x, -1.0f);
}

TEST_F(CurvesShading, TubesPointAwayFromTheNearestCentrePoint) {
  KtNode* n = Make("bezier", {4}, Line(4));
  KiNodeSetStr(n, "mode", "thick");
  ASSERT_NE(Init(n), nullptr);
  // The hit lies off the recorded parameter: the search slides to x = 2.4.
  const Geometry g = Shade(n, 0, 0, 0.5f, {2.4f, 0.06f, 0.08f}, {0, 0, -1});
  EXPECT_NEAR(g.n.x, 0, 1e-4f);
  EXPECT_NEAR(g.n.y, 0.06f, 1e-5f);
  EXPECT_NEAR(g.n.z, 0.08f, 1e-5f);
  EXPECT_EQ(g.u, 0.0f);
  const Geometry on_line = Shade(n, 0, 0, 0.5f, {1.5f, 0, 0}, {0, 0, -1});
  EXPECT_EQ(on_line.n.z, 1.0f);
}

TEST_F(CurvesShading, UserDataBlendsTheTwoEndsOfTheSegment) {
  KtNode* n = Make("bezier", {7}, Line(7));
  KiNodeDeclare(n, "w", "varying FLOAT");
  ASSERT_NE(Init(n), nullptr);
  MemPool* pool = MemPoolCreate(4096);
  ASSERT_NE(pool, nullptr);
  for (const auto& [v, w1] : {std::pair{0.75f, 0.5f}, std::pair{1.0f, 1.0f}}) {
    auto* r = static_cast<UserDataContext*>(CurvesUserDataContext(n, 1, pool, 0, v));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->n, 2);
    EXPECT_EQ(r->prim, 0);
    EXPECT_EQ(r->terms[0].vertex, 1u);
    EXPECT_EQ(r->terms[1].vertex, 2u);
    EXPECT_FLOAT_EQ(r->terms[1].weight, w1);
    EXPECT_FLOAT_EQ(r->terms[0].weight, 1 - w1);
  }
  MemPoolDestroy(pool);
  KtNode* bare = Make("bezier", {7}, Line(7));
  ASSERT_NE(Init(bare), nullptr);
  EXPECT_EQ(CurvesUserDataContext(bare, 1, nullptr, 0, 0.5f), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
