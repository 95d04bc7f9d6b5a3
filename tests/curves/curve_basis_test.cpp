#include "curves/curve_basis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivrel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CubicBezierExtent, ExactExtentOfOneCoordinate) {
  const struct {
    float p[4], lo, hi;
  } kCases[] = {
      {{0, 1, 1, 0}, 0, 0.75f},                  // linear derivative, one root at 0.5
      {{0, 1, 2, 3}, 0, 3},                      // inner points inside the ends' range
      {{0, 3, -3, 0}, -0.8660254f, 0.8660254f},  // two roots inside the segment
      {{0.1f, 0.4f, 0.4f, 0.1f}, 0.1f, 0.325f},  // a arch whose a is rounding noise
  };
  for (const auto& c : kCases) {
    float lo = kInf, hi = -kInf;
    CubicBezierExtent(c.p, &lo, &hi);
    EXPECT_NEAR(lo, c.lo, 1e-6f) << c.p[1];
    EXPECT_NEAR(hi, c.hi, 1e-6f) << c.p[1];
  }
}

TEST(CubicBezierExtent, SymmetricArchesKeepTheirApex) {
  // B(0.5) = (p0 + 3 p1) / 4 for p = (p0, p1, p1, p0).
  for (int i = 1; i <= 200; ++i) {
    const float p0 = 0.01f * float(i % 17), p1 = p0 + 0.013f * float(i);
    const float p[4] = {p0, p1, p1, p0};
    float lo = kInf, hi = -kInf;
    CubicBezierExtent(p, &lo, &hi);
    EXPECT_NEAR(hi, (p0 + 3 * p1) / 4, 1e-5f * p1) << i;
  }
}

TEST(EvalCurveSegment, BasesInterpolateAsDefined) {
  const float cp[12] = {0, 0, 0, 1, 2, 0, 3, 2, 1, 6, 0, 4};
  const KtVector c0 = EvalCurveSegment(kCurveCatmullRom, cp, 0);
  const KtVector c1 = EvalCurveSegment(kCurveCatmullRom, cp, 1);
  EXPECT_FLOAT_EQ(c0.x, 1);
  EXPECT_FLOAT_EQ(c0.y, 2);
  EXPECT_FLOAT_EQ(c1.x, 3);
  EXPECT_FLOAT_EQ(c1.z, 1);
  const KtVector b = EvalCurveSegment(kCurveBSpline, cp, 0);
  EXPECT_NEAR(b.x, (0 + 4 * 1 + 3) / 6.0f, 1e-6f);
  EXPECT_NEAR(b.y, (0 + 4 * 2 + 2) / 6.0f, 1e-6f);
  const KtVector z = EvalCurveSegment(kCurveBezier, cp, 1);
  EXPECT_FLOAT_EQ(z.x, 6);
}

TEST(EvalCurveSegment, ConversionToBezierTracesTheSameCurveAndTangent) {
  const float cp[12] = {0, 0, 0, 1, 2, 0, 3, 2, 1, 6, 0, 4};
  for (int basis : {kCurveBSpline, kCurveCatmullRom}) {
    float m[4][4], bz[12];
    ComputeBasisToBezier(basis, m);
    ApplyBasisToBezier(m, cp, bz);
    for (float t : {0.0f, 0.3f, 0.5f, 1.0f}) {
      const KtVector a = EvalCurveSegment(basis, cp, t), b = EvalCurveSegment(kCurveBezier, bz, t);
      const KtVector da = EvalCurveTangent(basis, cp, t), db = EvalCurveTangent(kCurveBezier, bz, t);
      EXPECT_NEAR(a.x, b.x, 1e-5f);
      EXPECT_NEAR(a.y, b.y, 1e-5f);
      EXPECT_NEAR(a.z, b.z, 1e-5f);
      EXPECT_NEAR(da.x, db.x, 1e-4f);
      EXPECT_NEAR(da.z, db.z, 1e-4f);
    }
  }
}

TEST(SegmentBounds, AddressesPointsAndRadiiAndPadsByTheLargerEnd) {
  // Two Bezier curves of 7 points (2 segments each), one radius per segment end.
  float pts[14][3];
  for (int i = 0; i < 14; ++i) pts[i][0] = float(i), pts[i][1] = 0, pts[i][2] = 0;
  float radius[6] = {0.1f, 0.3f, 0.2f, 0.05f, 0.4f, 0.5f};
  uint32_t counts[1] = {7};
  Curves c{};
  c.num_curves = 2, c.num_segments = 4, c.points_per_curve = 7, c.num_keys = 1, c.points_per_key = 14;
  c.num_points = counts, c.points = pts, c.radius = radius, c.radius_point_stride = 1;
  c.segment_step = 3, c.segments_per_curve = 2, c.inv_segments_per_curve = 0.5f;
  const CurveSegment s1 = SegmentOf(c, 1), s2 = SegmentOf(c, 2);
  EXPECT_EQ(s1.first_point, 3u);
  EXPECT_EQ(s1.radius_slot, 1u);
  EXPECT_EQ(s2.radius_slot, 3u);
  float box[6];
  SegmentBounds(c, 1, 0, box);  // points 3..6, radii 0.3 and 0.2
  EXPECT_FLOAT_EQ(box[0], 3 - 0.3f);
  EXPECT_FLOAT_EQ(box[3], 6 + 0.3f);
  EXPECT_FLOAT_EQ(box[1], -0.3f);
  EXPECT_FLOAT_EQ(box[5], 0.3f);
}

TEST(SegmentBounds, ConvertsEqualBSplinePointsToAPointBox) {
  float pts[4][3] = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}};
  float radius[2] = {0.1f, 0.3f};
  uint32_t counts[1] = {4};
  Curves c{};
  c.num_curves = 1, c.num_segments = 1, c.points_per_curve = 4, c.num_keys = 1, c.points_per_key = 4;
  c.num_points = counts, c.points = pts, c.radius = radius, c.radius_point_stride = 1;
  c.segment_step = 1, c.segments_per_curve = 1, c.inv_segments_per_curve = 1;
  c.convert_basis = 1, c.basis = kCurveBSpline;
  ComputeBasisToBezier(kCurveBSpline, c.basis_to_bezier);
  float box[6];
  SegmentBounds(c, 0, 0, box);
  const float expect[6] = {0.7f, 1.7f, 2.7f, 1.3f, 2.3f, 3.3f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(box[i], expect[i], 1e-6f) << i;
}

}  // namespace
}  // namespace kivrel
