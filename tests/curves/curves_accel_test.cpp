// The curve accelerators from the outside: cylinder fitting, the kind chosen by segment and
// key counts, the packets of a list, probes of ribbons, tubes and oriented strips with their
// distances and coordinates, covered areas under scaling, motion over several keys, and
// hierarchies against lists of the same segments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "curves/test_curves.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265f;

// 13 points from (-0.9, 0, -5) to (0.9, 0, -5), scaled, with y from `ys` per key.
std::unique_ptr<TestCurves> Strand(int basis, float radius, float scale = 1.0f, std::vector<float> ys = {0}) {
  std::vector<float> pts;
  for (float y : ys)
    for (int i = 0; i < 13; ++i)
      pts.insert(pts.end(), {(-0.9f + 0.15f * float(i)) * scale, y * scale, -5 * scale});
  return std::make_unique<TestCurves>(basis, 1, 13, uint32_t(ys.size()), std::move(pts),
                                      std::vector<float>{radius * scale});
}

// Jittered samples in every cell, so that no edge lines up with the grid.
double JitteredArea(TestCurves& c, uint32_t n, float scale = 1.0f, bool random_time = false) {
  RayPool pool;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  uint64_t hits = 0;
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i) {
      const float x = (2.0f * (float(i) + u01(rng)) / float(n) - 1.0f) * scale;
      const float y = (2.0f * (float(j) + u01(rng)) / float(n) - 1.0f) * scale;
      const float time = random_time ? u01(rng) : 0.0f;
      hits += Nearest(c, MakeRay({x, y, 0}, {0, 0, -scale}, time), pool).hit;
    }
  return 4.0 * double(hits) / (double(n) * n);
}

TEST(CurveCylinderTest, FitsTheSegment) {
  const struct {
    float b[12];
    float r;
    float a[3], d[3], radius;
  } kCases[] = {
      // A straight segment with its inner points at the thirds.
      {{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0}, 0.2f, {0, 0, 0}, {3, 0, 0}, 0.2f},
      // Four coincident points: no axis, the point itself, the end radius.
      {{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, 0.1f, {1, 2, 3}, {0, 0, 0}, 0.1f},
  };
  for (const auto& c : kCases) {
    float a[3], d[3], radius;
    FitSegmentCylinder(c.b, c.r, a, d, &radius);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a[i], c.a[i], 1e-6f);
      EXPECT_NEAR(d[i], c.d[i], 1e-6f);
    }
    EXPECT_NEAR(radius, c.radius, 1e-6f);
  }
  // An arch: the axis spans the exact extent along it, and the radius takes in the apex.
  const float arch[12] = {-0.3f, 0.1f, 0, -0.1f, 0.4f, 0, 0.1f, 0.4f, 0, 0.3f, 0.1f, 0};
  float a[3], d[3], radius;
  FitSegmentCylinder(arch, 0.01f, a, d, &radius);
  EXPECT_NEAR(a[0], -0.3f, 1e-6f);
  EXPECT_NEAR(d[0], 0.6f, 1e-6f);
  EXPECT_GE(radius, 0.325f - a[1] + 0.01f - 1e-6f);
}

TEST(CurvesAccelTest, KindBySegmentsAndKeys) {
  const struct {
    uint32_t curves, keys;
    const char* name;
  } kCases[] = {{5, 1, "list"}, {8, 1, "list"},        {3, 3, "list"},
                {9, 1, "bvh4"}, {9, 2, "bvh4_motion"}, {9, 4, "bvh4_motion3p"}};
  for (const auto& c : kCases) {
    RandomSegments segs(c.curves, c.keys, false, 1);
    auto rec = segs.record(0, c.curves);
    EXPECT_STREQ(rec->build().name(), c.name) << c.curves << " segments, " << c.keys << " keys";
  }
  TestCurves none(kCurveBezier, 0, 4, 1, {}, {0.1f});
  EXPECT_STREQ(none.build().name(), "empty");
}

TEST(CurvesAccelTest, ListPacketsPadWithTheLastSegment) {
  RandomSegments segs(5, 1, false, 2);
  auto rec = segs.record(0, 5);
  rec->build();
  ASSERT_NE(rec->rec.packets, nullptr);
  EXPECT_EQ(rec->rec.cylinders, nullptr);
  const uint32_t expected[8] = {0, 1, 2, 3, 4, 4, 4, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rec->rec.packets[i / 4].segment[i % 4], expected[i]);

  RandomSegments moving(3, 3, false, 3);
  auto m = moving.record(0, 3);
  m->build();
  ASSERT_NE(m->rec.motion_packets, nullptr);
  const uint32_t lanes[8] = {0, 1, 2, 2, 0, 1, 2, 2};  // segment ids of intervals 0 and 1
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m->rec.motion_packets[i / 4].segment[i % 4], lanes[i]);
}

TEST(CurvesAccelTest, StraightSegmentInEveryMode) {
  // (-1, 0, -5) to (1, 0, -5), radius 0.1; direction lengths 1 and 2.
  std::vector<float> pts = {-1, 0, -5, -1.0f / 3, 0, -5, 1.0f / 3, 0, -5, 1, 0, -5};
  TestCurves c(kCurveBezier, 1, 4, 1, pts, {0.1f});
  RayPool pool;
  const struct {
    uint8_t mode;
    float length, t;
  } kCases[] = {
      {kCurveRibbon, 1, 5}, {kCurveRibbon, 2, 2.5f}, {kCurveThick, 1, 4.9f}, {kCurveThick, 2, 2.45f}};
  for (const auto& k : kCases) {
    c.mode = k.mode;
    const Probe p = Nearest(c, MakeRay({0, 0, 0}, {0, 0, -k.length}), pool);
    ASSERT_TRUE(p.hit);
    EXPECT_NEAR(p.t, k.t, 1e-5f);
    EXPECT_NEAR(p.u, 0, 1e-6f);
    EXPECT_NEAR(p.v, 0.5f, 1e-5f);
    EXPECT_EQ(p.prim, 0u);
  }
}

TEST(CurvesAccelTest, BSplineRibbonProbes) {
  auto c = Strand(kCurveBSpline, 0.1f);
  RayPool pool;
  for (float x : {-0.7f, -0.3f, 0.0f, 0.45f, 0.74f})
    for (float y : {0.0f, 0.05f, -0.09f}) {
      const Probe p = Nearest(*c, MakeRay({x, y, 0}, {0, 0, -1}), pool);
      ASSERT_TRUE(p.hit) << x << ", " << y;
      EXPECT_NEAR(p.t, 5, 1e-5f);
      EXPECT_NEAR(p.u, std::fabs(y) / 0.1f, 1e-3f);
      EXPECT_NEAR(p.v, (x + 0.75f) / 1.5f, 1e-3f);
    }
  // The ends are open, and a point beyond the radius misses.
  for (const KtPoint o : {KtPoint{0.76f, 0, 0}, KtPoint{-0.76f, 0, 0}, KtPoint{0, 0.101f, 0}})
    EXPECT_FALSE(Nearest(*c, MakeRay(o, {0, 0, -1}), pool).hit) << o.x << ", " << o.y;
  EXPECT_NEAR(JitteredArea(*c, 512), 0.3, 0.3 * 0.005);
}

TEST(CurvesAccelTest, ThickTubeUnderScaling) {
  // Points and radius times s under a matrix scale of 1 / s: the object-space ray has
  // direction length s, and distances and areas stay those of the unscaled tube.
  for (float s : {1.0f, 2.0f, 0.001f}) {
    auto c = Strand(kCurveBSpline, 0.1f, s);
    c->mode = kCurveThick;
    RayPool pool;
    const Probe p = Nearest(*c, MakeRay({0, 0.06f * s, 0}, {0, 0, -s}), pool);
    ASSERT_TRUE(p.hit) << s;
    EXPECT_NEAR(p.t, 4.92f, 2e-4f) << s;
    EXPECT_EQ(p.u, 0.0f);
    EXPECT_NEAR(JitteredArea(*c, 512, s), 2 * 0.1 * 1.5 + kPi * 0.01, 0.331416 * 0.005) << s;
  }
}

TEST(CurvesAccelTest, RingAndArchKeepTheirCurvature) {
  // A ribbon ring of 16 Bezier segments of radius 0.6.
  std::vector<float> pts;
  const float h = 4.0f / 3.0f * std::tan(kPi / 32) * 0.6f;
  for (int i = 0; i <= 16; ++i) {
    const float a = 2 * kPi * float(i) / 16, c = std::cos(a), s = std::sin(a);
    if (i > 0) pts.insert(pts.end(), {0.6f * c + h * s, 0.6f * s - h * c, -5});
    pts.insert(pts.end(), {0.6f * c, 0.6f * s, -5});
    if (i < 16) pts.insert(pts.end(), {0.6f * c - h * s, 0.6f * s + h * c, -5});
  }
  TestCurves ring(kCurveBezier, 1, 49, 1, pts, {0.05f});
  EXPECT_STREQ(ring.build().name(), "bvh4");
  EXPECT_NEAR(JitteredArea(ring, 512), 4 * kPi * 0.6 * 0.05, 0.376991 * 0.005);

  // An arch among 8 far segments: the hierarchy's boxes take in its apex at y = 0.325.
  std::vector<float> arch = {-0.3f, 0.1f, -5, -0.1f, 0.4f, -5, 0.1f, 0.4f, -5, 0.3f, 0.1f, -5};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      arch.insert(arch.end(), {-0.9f + 0.2f * float(i), -0.8f + 0.01f * float(j), -5});
  TestCurves c(kCurveBezier, 9, 4, 1, arch, {0.01f});
  EXPECT_STREQ(c.build().name(), "bvh4");
  RayPool pool;
  const Probe apex = Nearest(c, MakeRay({0, 0.33f, 0}, {0, 0, -1}), pool);
  EXPECT_TRUE(apex.hit);
  EXPECT_EQ(apex.prim, 0u);
  EXPECT_FALSE(Nearest(c, MakeRay({0, 0.336f, 0}, {0, 0, -1}), pool).hit);
}

TEST(CurvesAccelTest, OrientedStripFollowsItsNormals) {
  // Orientations (0, cos 30, sin 30): the strip leans 60 degrees away from the view.
  auto c = Strand(kCurveBSpline, 0.1f);
  std::vector<float> n;
  for (int i = 0; i < 13; ++i) n.insert(n.end(), {0, 0.866025f, 0.5f});
  c->setOrientations(n);
  c->mode = kCurveOriented;
  RayPool pool;
  // A ray at y meets the plane through the centre line at depth 5 + y tan 60.
  const Probe p = Nearest(*c, MakeRay({0, 0.04f, 0}, {0, 0, -1}), pool);
  ASSERT_TRUE(p.hit);
  EXPECT_NEAR(p.t, 5 + 0.04f * std::sqrt(3.0f), 1e-4f);
  EXPECT_NEAR(p.u, 0.08f / 0.1f, 1e-3f);
  EXPECT_FALSE(Nearest(*c, MakeRay({0, 0.051f, 0}, {0, 0, -1}), pool).hit);
  EXPECT_NEAR(JitteredArea(*c, 512), 2 * 0.1 * 1.5 * 0.5, 0.15 * 0.005);
}

TEST(CurvesAccelTest, MotionOverThreeKeys) {
  auto c = Strand(kCurveBSpline, 0.1f, 1.0f, {-0.5f, 0.5f, 0.0f});
  RayPool pool;
  const struct {
    float y, time;
    bool hit;
  } kCases[] = {{0, 0.25f, true},      {0.25f, 0.75f, true}, {0.12f, 0.25f, false},
                {0.37f, 0.75f, false}, {-0.5f, 0, true},     {0, 1, true}};
  for (const auto& k : kCases) {
    const Probe p = Nearest(*c, MakeRay({0, k.y, 0}, {0, 0, -1}, k.time), pool);
    EXPECT_EQ(p.hit, k.hit) << k.y << " at " << k.time;
    if (p.hit) {
      EXPECT_NEAR(p.u, 0, 1e-3f);
    }
  }
  EXPECT_NEAR(JitteredArea(*c, 1024, 1.0f, true), 0.3, 0.3 * 0.01);
}

TEST(CurvesAccelTest, StripRaysLeaveTheirOwnCurve) {
  auto c = Strand(kCurveBSpline, 0.1f);
  c->build();
  RayPool pool;
  ObjectRef self = c->ref();
  IsectRay ray = MakeRay({0, 0, 0}, {0, 0, -1});
  ray.origin_ref = &self;
  ray.self_prim = 9;  // another segment of the same curve
  EXPECT_FALSE(Nearest(*c, ray, pool).hit);
  // Reached through an instance, the same curve is another object.
  KtNode parent{};
  KtNode* chain[1] = {&parent};
  ObjectRef other{&c->node, chain, 1, 1, nullptr};
  ray.origin_ref = &other;
  EXPECT_TRUE(Nearest(*c, ray, pool).hit);
  // Tubes are hit from their own surface.
  c->mode = kCurveThick;
  ray.origin_ref = &self;
  EXPECT_TRUE(Nearest(*c, ray, pool).hit);
}

TEST(CurvesAccelTest, SecondAcceleratorRepacks) {
  RandomSegments segs(40, 2, false, 4);
  auto rec = segs.record(0, 40);
  RayPool pool;
  std::vector<Probe> first;
  for (uint32_t i = 0; i < 300; ++i) first.push_back(Nearest(*rec, RandomProbe(i), pool));
  delete rec->accel;
  rec->accel = nullptr;
  for (uint32_t i = 0; i < 300; ++i) {
    const Probe p = Nearest(*rec, RandomProbe(i), pool);
    EXPECT_EQ(p.hit, first[i].hit);
    EXPECT_EQ(p.t, first[i].t);
  }
}

// The hierarchy over 5,000 segments gives every probe the nearest hit of lists of 8.
class HierarchyAgainstLists : public ::testing::TestWithParam<std::tuple<uint8_t, uint32_t>> {};

TEST_P(HierarchyAgainstLists, SameNearestHits) {
  const auto [mode, keys] = GetParam();
  const uint32_t n = 5000;
  RandomSegments segs(n, keys, mode == kCurveRibbon, 11 + keys);
  auto whole = segs.record(0, n);
  whole->mode = mode;
  std::vector<std::unique_ptr<TestCurves>> lists;
  for (uint32_t first = 0; first < n; first += 8) {
    lists.push_back(segs.record(first, 8));
    lists.back()->mode = mode;
  }
  RayPool pool;
  uint32_t hits = 0;
  for (uint32_t i = 0; i < 1500; ++i) {
    const IsectRay ray = RandomProbe(i);
    const Probe a = Nearest(*whole, ray, pool), b = NearestOverLists(lists, ray, pool);
    ASSERT_EQ(a.hit, b.hit) << "probe " << i;
    if (!a.hit) continue;
    ++hits;
    EXPECT_EQ(a.t, b.t) << "probe " << i;
    EXPECT_EQ(a.prim, b.prim) << "probe " << i;
  }
  EXPECT_GT(hits, 100u);
}

INSTANTIATE_TEST_SUITE_P(Curves, HierarchyAgainstLists,
                         ::testing::Combine(::testing::Values(uint8_t(kCurveThick), uint8_t(kCurveRibbon)),
                                            ::testing::Values(1u, 2u, 3u)));

}  // namespace
}  // namespace kivrel::testing
