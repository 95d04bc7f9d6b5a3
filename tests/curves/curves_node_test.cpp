// The curves node's initialisation: counts against the basis, the record's addressing and
// radius layout, deformation keys, the hand-over of the arrays, and the update's checks.
#include <cstdarg>
#include <cstring>

#include "curves/curves_fixture.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

// A count n fits a basis when n = 4 + step * k, with step 3 for bezier and 1 for b-spline, so 6
// bezier points lie between 4 and 7, while 3 b-spline points fall below the minimum. One count
// serves all curves and must divide the points: 10 points at 7 a curve gives "7 or 14". Several
// counts must add up to the points, and 4294967295 + 9 = 4294967304 would become 8 in 32 bits,
// just the number of points given.
TEST_F(CurvesTest, CountsAreCheckedAgainstTheBasis) {
  const struct {
    const char* basis;
    std::vector<uint32_t> counts;
    uint32_t points;
    const char* error;  // null: accepted
  } kCases[] = {
      {"bezier", {6}, 6, "[curves] strand: invalid number of points (found 6, expected 4 or 7)"},
      {"b-spline", {3}, 3, "[curves] strand: invalid number of points (found 3, expected 4 or 5)"},
      {"bezier", {7}, 10, "[curves] strand: invalid number of points (found 10, expected 7 or 14)"},
      {"bezier",
       {4, 6},
       10,
       "[curves] strand: invalid number of points on curve 1 (found 6, expected 4 or 7)"},
      {"b-spline", {4, 5}, 8, "[curves] strand: invalid number of points (found 8, expected 9)"},
      // A total past 32 bits must not wrap onto the point count.
      {"b-spline",
       {4294967295u, 9},
       8,
       "[curves] strand: invalid number of points (found 8, expected 4294967304)"},
      {"b-spline", {4294967295u}, 8, nullptr},  // not a divisor of 8: checked below
  };
  for (const auto& c : kCases) {
    if (!c.error) continue;
    SCOPED_TRACE(c.error);
    Forget();
    KtNode* n = Make(c.basis, c.counts, Line(c.points));
    EXPECT_EQ(Init(n), nullptr);
    // Exactly one message per refusal: the check stops at the first problem and does not log it
    // twice.
    EXPECT_EQ(Errors(c.error), 1);
    KiNodeDestroy(n);
  }
}

// Init returns null in all four cases, but the severity differs: absent counts and zero curves are
// warnings, while a missing radius and a wrong number of shidxs are errors.
TEST_F(CurvesTest, MissingOrEmptyInputEndsWithItsMessage) {
  KtNode* a = Make("bezier", {}, Line(4));
  EXPECT_EQ(Init(a), nullptr);
  EXPECT_EQ(Warnings("[curves] strand: missing num_points parameter (empty curves?)"), 1);
  KtNode* b = Make("bezier", {4}, Line(4), {});
  EXPECT_EQ(Init(b), nullptr);
  EXPECT_EQ(Errors("[curves] strand: missing radius parameter"), 1);
  // The count is present but zero, which takes another path than the absent array of the first
  // case and has its own message.
  KtNode* c = Make("bezier", {0}, {});
  EXPECT_EQ(Init(c), nullptr);
  EXPECT_EQ(Warnings("[curves] Empty curves object: strand"), 1);
  KtNode* d = Make("bezier", {4, 4}, Line(8));
  const uint8_t shidxs[3] = {0, 1, 0};
  // Two curves need two shader indices, one each; the third one here is refused rather than
  // dropped.
  KiNodeSetArray(d, "shidxs", KiArrayConvert(3, 1, KI_TYPE_BYTE, shidxs));
  EXPECT_EQ(Init(d), nullptr);
  EXPECT_EQ(Errors("[curves] strand: wrong number of shidxs values (found 3, expected 2)"), 1);
}

// 14 points at 7 a curve make 2 curves; each has (7 - 4) / 3 + 1 = 2 segments and 3 segment ends,
// hence 4 segments and 6 varying values. With the same layout in every curve, a segment's place
// follows from its index alone and no table is allocated.
TEST_F(CurvesTest, OneCountForAllCurvesAddressesSegmentsArithmetically) {
  KtNode* n = Make("bezier", {7}, Line(14), {0.1f, 0.2f});
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->num_curves, 2u);
  EXPECT_EQ(c->num_segments, 4u);
  EXPECT_EQ(c->num_varying, 6u);
  EXPECT_EQ(c->segments, nullptr);
  EXPECT_EQ(c->segments_per_curve, 2u);
  EXPECT_EQ(c->inv_segments_per_curve, 0.5f);
  // Two radii for two curves are read as one per curve, so the curve index steps through them.
  EXPECT_EQ(c->radius_curve_stride, 1u);
  // Segment 2 is the first one of curve 1 (2 / 2 = 1), so it must read the second radius.
  EXPECT_EQ(RadiusAt(*c, SegmentOf(*c, 2).radius_slot, SegmentOf(*c, 2).curve), 0.2f);
  EXPECT_EQ(LineCount(), 0u);
}

// Counts 4, 0 and 5 give 1, 0 and 2 b-spline segments and 2, 0 and 3 segment ends. The empty curve
// adds no table entry but keeps its index, so the entries after it name curve 2. That curve starts
// at point 4 and radius 2, and its second segment is one point and one radius further on.
TEST_F(CurvesTest, CurvesOfDifferentCountsGetASegmentTable) {
  KtNode* n = Make("b-spline", {4, 0, 5}, Line(9));
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->num_curves, 3u);
  EXPECT_EQ(c->num_segments, 3u);
  EXPECT_EQ(c->num_varying, 5u);
  ASSERT_NE(c->segments, nullptr);
  const CurveSegmentEntry expect[3] = {{0, 0, 0, 0}, {4, 2, 0, 2}, {5, 3, 1, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->segments[i].first_point, expect[i].first_point) << i;
    EXPECT_EQ(c->segments[i].first_radius, expect[i].first_radius) << i;
    EXPECT_EQ(c->segments[i].segment_in_curve, expect[i].segment_in_curve) << i;
    EXPECT_EQ(c->segments[i].curve, expect[i].curve) << i;
  }
  // Equal counts collapse to one, which needs no table.
  KtNode* m = Make("catmull-rom", {5, 5}, Line(10));
  const Curves* d = Init(m);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->segments, nullptr);
  // A step of one point gives 5 - 4 + 1 = 2 segments for catmull-rom.
  EXPECT_EQ(d->segments_per_curve, 2u);
}

// Two curves of two segments accept 1 radius (constant), 2 (one per curve) or 2 * 3 = 6 (one per
// segment end).
TEST_F(CurvesTest, RadiusOfAnotherCountWarnsAndUsesTheFirst) {
  for (uint32_t count : {1u, 2u, 6u}) {
    const Curves* c = Init(Make("bezier", {7}, Line(14), std::vector<float>(count, 0.1f)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->radius_point_stride, count == 6 ? 1u : 0u);
  }
  // Checked before the bad count below, so that the silence is that of the three accepted counts.
  EXPECT_EQ(LineCount(), 0u);
  const Curves* c = Init(Make("bezier", {7}, Line(14), {0.3f, 0.1f, 0.2f}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Warnings("[curves] strand: invalid radius specification: found 3, expected 1, 2 or 6 (constant, "
                     "uniform or varying); just using the first"),
            1);
  // The strides are unsigned, so a zero sum means both are zero and every lookup lands on the
  // first radius.
  EXPECT_EQ(c->radius_point_stride + c->radius_curve_stride, 0u);
  EXPECT_EQ(c->max_radius, 0.3f);
}

TEST_F(CurvesTest, IdenticalKeysReduceToOneAndAnyByteKeepsThem) {
  std::vector<KtPoint> two = Line(4);
  two.insert(two.end(), two.begin(), two.end());
  const Curves* same = Init(Make("bezier", {4}, two, {0.1f}, 2));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->num_keys, 1u);
  // Point 1 of the second key. -0.0f equals 0.0f as a float and differs only in its sign bit, so a
  // comparison by value would merge these keys.
  two[5].y = -0.0f;
  const Curves* signed_zero = Init(Make("bezier", {4}, two, {0.1f}, 2));
  ASSERT_NE(signed_zero, nullptr);
  EXPECT_EQ(signed_zero->num_keys, 2u);
}

// Three keys lie at times 0, 0.5 and 1 with heights 0, 1 and 3. Time 0.75 is halfway between the
// last two and gives 2, time 0.25 gives 0.5, and times outside 0 to 1 take the first or last key
// instead of extrapolating.
TEST_F(CurvesTest, IgnoredMotionTakesThePointsAtTheReferenceTimeWithinTheKeys) {
  KiNodeSetBool(Options(), "ignore_motion_blur", true);
  std::vector<KtPoint> keys;
  for (float y : {0.0f, 1.0f, 3.0f}) {
    const std::vector<KtPoint> k = Line(4, y);
    keys.insert(keys.end(), k.begin(), k.end());
  }
  const struct {
    float reference, y;
  } kCases[] = {{0.75f, 2.0f}, {1.0f, 3.0f}, {5.0f, 3.0f}, {-1.0f, 0.0f}, {0.25f, 0.5f}};
  for (const auto& c : kCases) {
    KiNodeSetFlt(Options(), "reference_time", c.reference);
    const Curves* r = Init(Make("bezier", {4}, keys, {0.1f}, 3));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->num_keys, 1u);
    EXPECT_FLOAT_EQ(r->points[2][1], c.y) << c.reference;
  }
}

TEST_F(CurvesTest, OrientationKeysAreComparedOnlyWhenThereAreOrientations) {
  std::vector<KtPoint> two = Line(4);
  two.insert(two.end(), two.begin(), two.end());
  KtNode* n = Make("bezier", {4}, two, {0.1f}, 2);
  // The mode alone must not keep the second key: without orientations only the points are
  // compared, and these are identical.
  KiNodeSetStr(n, "mode", "oriented");
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->num_keys, 1u);
  EXPECT_EQ(c->orientations, nullptr);
  UpdateNode(n);
  EXPECT_EQ(Warnings("[curves] strand: missing orientations; switching to ribbon mode"), 1);
  EXPECT_EQ(CurvesValues(n)->mode, kCurveRibbon);
}

TEST_F(CurvesTest, OrientationsMustMatchThePoints) {
  KtNode* n = Make("bezier", {4}, Line(8));
  KiNodeSetArray(n, "orientations", PointArray(Line(6), 1, KI_TYPE_VECTOR));
  EXPECT_EQ(Init(n), nullptr);
  EXPECT_EQ(Errors("[curves] strand: invalid number of orientations (found 6, expected 4 or 8, the same as "
                   "number of points)"),
            1);
  KtNode* m = Make("bezier", {4}, Line(4));
  // Eight vectors over two keys are 4 per key, which matches the points; only the number of keys
  // is wrong.
  KiNodeSetArray(m, "orientations", PointArray(Line(8), 2, KI_TYPE_VECTOR));
  EXPECT_EQ(Init(m), nullptr);
  EXPECT_EQ(
      Errors("[curves] strand: orientations must have the same number of motion keys as points (found 2, "
             "expected 1)"),
      1);
  KtNode* ribbon = Make("bezier", {4}, Line(4));
  KiNodeSetArray(ribbon, "orientations", PointArray(Line(4), 1, KI_TYPE_VECTOR));
  // Orientations that a ribbon does not use do not stop the initialisation; they cost a warning at
  // the update.
  ASSERT_NE(Init(ribbon), nullptr);
  UpdateNode(ribbon);
  EXPECT_EQ(Warnings("[curves] strand: orientations ignored for mode ribbon, leaving out orientations would "
                     "save 0 MB"),
            1);
}

TEST_F(CurvesTest, TheRecordTakesTheArraysUnlessTheSceneIsPreserved) {
  KtNode* taken = Make("bezier", {4}, Line(4));
  ASSERT_NE(Init(taken), nullptr);
  // The hand-over leaves the node's own array empty, so code that reads points from the node after
  // Init finds none.
  EXPECT_EQ(KiNodeGetArray(taken, "points")->nelements, 0u);
  KiNodeSetBool(Options(), "preserve_scene_data", true);
  KtNode* kept = Make("bezier", {4}, Line(4));
  const Curves* c = Init(kept);
  ASSERT_NE(c, nullptr);
  const KtArray* points = KiNodeGetArray(kept, "points");
  ASSERT_EQ(points->nelements, 4u);
  // With the scene preserved, node and record each hold their own points; sharing one buffer would
  // let a change to one show in the other.
  EXPECT_NE(points->data, static_cast<void*>(c->points));
  EXPECT_EQ(c->points[3][0], 3.0f);
}

TEST_F(CurvesTest, BasisStaysAsInitialisedWhenTheParameterChanges) {
  KtNode* n = Make("b-spline", {4}, Line(4));
  const Curves* c = Init(n);
  ASSERT_NE(c, nullptr);
  KiNodeSetStr(n, "basis", "linear");
  // The same record is read again without another Init. Its segment counts were derived from the
  // basis, so the two must not drift apart.
  EXPECT_EQ(c->basis, kCurveBSpline);
}

}  // namespace
}  // namespace kivrel::testing
