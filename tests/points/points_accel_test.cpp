// The point accelerators and their packet tests: probes with known answers for spheres, disks
// and quads, covered areas from closed forms, hierarchies against an analytic search over
// every sphere, motion, the padding and self-hit rules, degenerate points and rebuilds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/runtime.h"
#include "points_fixture.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

// Traces rays through point accelerators and compares what they report with answers worked out
// independently. Each test fills a PointsSpec, has TestPoints turn it into a record, and asks that
// record for an accelerator. Packing happens when a ray first reaches the accelerator, so a test
// that wants a special record, option or abort flag has to set it before tracing. The packets
// belong to the record and not to the accelerator, which is why the rebuild tests can run two
// accelerators over one record. Two tests also swap process-wide pointers, the options and the
// current render.
constexpr double kPi = 3.14159265358979323846;

// The single point sits 5 in front of the origin with radius 1, so a sphere is entered at t = 4
// and left at t = 6, which many expected values below rely on.
PointsSpec OnePoint(uint8_t mode, float aspect = 1, float rotation = 0) {
  PointsSpec s;
  s.mode = mode;
  s.centres = {{0, 0, -5}};
  s.radius = {1};
  s.aspect = {aspect};
  s.rotation = {rotation};
  return s;
}

TEST(PointsProbe, SpheresDisksAndQuadsAnswerAsTheirGeometry) {
  // The flat shapes turn to face the ray's origin. For the disk seen from x = 0.5, the squared
  // distance to the centre is 25.25 and the centre lies 5 along the ray, so t = 25.25 / 5 = 5.05.
  // That hit lies sqrt(0.5^2 + 0.05^2) = 0.5025 from the centre, which is u for radius 1.
  const struct {
    const char* what;
    PointsSpec spec;
    KtPoint origin;
    // The direction is not normalised, and t counts in multiples of its length: with dz = -2 the
    // sphere at distance 4 answers t = 2.
    float dz;
    bool hit;
    // For quads u and v run from 0 to 1 across the full width and height, so the centre is 0.5,
    // 0.5. Aspect 2 gives half sizes 1 and 0.5: in the corner case the in-plane offsets 0.920 and
    // 0.401 become (0.920 + 1) / 2 = 0.960 and 0.401 + 0.5 = 0.901.
    float t, u, v;
  } kCases[] = {
      {"sphere from the origin", OnePoint(kPointsSphere), {0, 0, 0}, -1, true, 4, 0, 0},
      {"sphere from its centre", OnePoint(kPointsSphere), {0, 0, -5}, -1, true, 1, 0, 0},
      {"sphere, direction of length 2", OnePoint(kPointsSphere), {0, 0, 0}, -2, true, 2, 0, 0},
      {"sphere missed", OnePoint(kPointsSphere), {1.01f, 0, 0}, -1, false, 0, 0, 0},
      {"disk, centre", OnePoint(kPointsDisk), {0, 0, 0}, -1, true, 5, 0, 0},
      {"disk, turned to an offset origin", OnePoint(kPointsDisk), {0.5f, 0, 0}, -1, true, 5.05f, 0.5025f, 0},
      {"disk, direction of length 2", OnePoint(kPointsDisk), {0, 0, 0}, -2, true, 2.5f, 0, 0},
      {"quad, centre", OnePoint(kPointsQuad, 2), {0, 0, 0}, -1, true, 5, 0.5f, 0.5f},
      {"quad, corner side", OnePoint(kPointsQuad, 2), {0.9f, 0.4f, 0}, -1, true, 5.194f, 0.960f, 0.901f},
      {"quad, above its half height", OnePoint(kPointsQuad, 2), {0.9f, 0.6f, 0}, -1, false, 0, 0, 0},
      {"quad turned 90, beside", OnePoint(kPointsQuad, 2, 90), {0.9f, 0, 0}, -1, false, 0, 0, 0},
      {"quad turned 90, above", OnePoint(kPointsQuad, 2, 90), {0, 0.9f, 0}, -1, true, 5.162f, 0.957f, 0.5f},
      {"quad turned 360", OnePoint(kPointsQuad, 2, 360), {0.9f, 0.4f, 0}, -1, true, 5.194f, 0.960f, 0.901f},
  };
  Pool pool;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TestPoints p(c.spec);
    auto accel = p.accel();
    ASSERT_TRUE(accel);
    EXPECT_STREQ(accel->name(), "list");
    const HitEntry h = Nearest(*accel, p, MakeRay(c.origin, {0, 0, c.dz}), pool);
    // Must come before the value checks, since a miss has infinite t and its expected numbers are
    // only placeholders.
    ASSERT_EQ(std::isfinite(h.t), c.hit);
    if (!c.hit) continue;
    EXPECT_NEAR(h.t, c.t, 1e-3);
    EXPECT_NEAR(h.u, c.u, 1e-3);
    EXPECT_NEAR(h.v, c.v, 1e-3);
    EXPECT_EQ(h.prim, 0u);
  }
}

// Five points at z = -1 seen along -z from z = 0.
PointsSpec FivePoints(uint8_t mode, std::vector<float> radius, float z = -1) {
  PointsSpec s;
  s.mode = mode;
  // The centres are at least 0.84 apart and the largest radius used is 0.3, so the shapes neither
  // overlap nor leave the square [-1, 1]^2. Only then is the covered area the plain sum of the
  // single areas.
  s.centres = {{-0.6f, -0.6f, z}, {0.6f, -0.6f, z}, {-0.6f, 0.6f, z}, {0.6f, 0.6f, z}, {0, 0, z}};
  s.radius = std::move(radius);
  return s;
}

TEST(PointsArea, CoveredAreasFollowTheClosedForms) {
  const std::vector<float> radii{0.1f, 0.15f, 0.2f, 0.25f, 0.3f};
  double disks = 0;
  // A ray at sideways offset d meets the plane of a disk at depth 1 a distance sqrt(d^2 + d^4)
  // from the centre. Setting that equal to r gives d^2 = (sqrt(1 + 4r^2) - 1) / 2, and the area is
  // pi d^2. For r = 0.2, d^2 is 0.0385, a little under the 0.04 of a sphere.
  for (float r : radii) disks += kPi * (std::sqrt(1 + 4.0 * r * r) - 1) / 2;
  const struct {
    const char* what;
    PointsSpec spec;
    double area;
  } kCases[] = {
      {"spheres", FivePoints(kPointsSphere, radii), 0.706858},
      {"spheres of one radius", FivePoints(kPointsSphere, {0.2f}), 0.628319},
      {"disks facing the origin", FivePoints(kPointsDisk, radii), disks},
      {"disks of one radius", FivePoints(kPointsDisk, {0.2f}), 5 * kPi * (std::sqrt(1 + 4 * 0.04) - 1) / 2},
  };
  EXPECT_NEAR(disks, 0.667733, 1e-6);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TestPoints p(c.spec);
    auto accel = p.accel();
    EXPECT_STREQ(accel->name(), "bvh4");
    // The share is of a square of side 2, hence the factor 4. The tolerance of 0.5 % leaves room
    // for the 512 x 512 grid cutting the outlines.
    EXPECT_NEAR(4 * CoveredShare(*accel, p, 512), c.area, 0.005 * c.area);
  }
  // Far quads are seen almost face on: 2r wide, 2r / aspect high, at any rotation.
  for (float rotation : {0.0f, 30.0f, 90.0f, -135.0f}) {
    SCOPED_TRACE(rotation);
    // At distance 100 an offset of 0.3 tilts a quad by only about 0.003 radians, so its projected
    // area is nearly its own: 2r * 2r / 2 = 2r^2, which sums to 2 * 0.225 = 0.45 over the five
    // radii.
    PointsSpec s = FivePoints(kPointsQuad, radii, -100);
    s.aspect = {2};
    s.rotation = {rotation};
    TestPoints p(s);
    auto accel = p.accel();
    EXPECT_NEAR(4 * CoveredShare(*accel, p, 512), 0.45, 0.005 * 0.45);
  }
}

TEST(PointsHierarchy, SpheresAndDisksMatchAnAnalyticSearchForEveryKeyCount) {
  for (uint8_t mode : {uint8_t(kPointsSphere), uint8_t(kPointsDisk)})
    for (uint32_t keys : {1u, 2u, 3u})
      for (bool one_radius : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (mode == kPointsDisk ? "disks, " : "spheres, ") << keys
                                          << " keys, one radius " << one_radius);
        PointsSpec s = RandomSpheres(5000, keys, one_radius, 7 + keys);
        s.mode = mode;
        // Radii that change from key to key, so that a blend in the wrong key interval shows.
        const std::vector<float> first = s.radius;
        // Iterates over the copy because push_back may reallocate s.radius. Whole keys are
        // appended one after another, the layout PointsSpec expects; a shared radius of 0.02
        // becomes 0.02, 0.035, 0.01 for three keys.
        for (uint32_t k = 1; k < keys; ++k)
          for (float r : first) s.radius.push_back(r * (k == 1 ? 1.75f : 0.5f));
        // Set only after the radii are complete, since the number of radii per key is found as
        // radius.size() / radius_keys.
        s.radius_keys = keys;
        TestPoints p(s);
        auto accel = p.accel();
        // The name proves that the intended variant was chosen; a correct answer from another one
        // would leave this one untested.
        EXPECT_STREQ(accel->name(), keys == 1 ? "bvh4" : keys == 2 ? "bvh4_motion" : "bvh4_motion3p");
        std::mt19937 rng(keys);
        std::uniform_real_distribution<float> u(-1.2f, 1.2f), time(0, 1);
        Pool pool;
        uint32_t hits = 0;
        for (int r = 0; r < 2000; ++r) {
          // Rays start at z = 0.5, in front of the spheres, whose first-key centres have z between
          // -4 and -2. The direction is not of unit length, and AnalyticNearest divides by that
          // length to give t in the same units.
          const IsectRay ray = MakeRay({u(rng), u(rng), 0.5f}, {u(rng) * 0.3f, u(rng) * 0.3f, -1}, time(rng));
          const double want = AnalyticNearest(s, ray);
          const float got = Nearest(*accel, p, ray, pool).t;
          ASSERT_EQ(std::isfinite(got), std::isfinite(want)) << "ray " << r;
          if (std::isfinite(want)) {
            ASSERT_NEAR(got, want, 1e-4 * want) << "ray " << r;
            ++hits;
          }
        }
        // Guards against a run that passes because nearly all rays miss in both searches.
        EXPECT_GT(hits, 200u);
      }
}

TEST(PointsMotion, AGrowingSphereCoversItsMeanArea) {
  // r goes 0.1 to 0.5: the mean of pi r^2 over the shutter is pi (r0^2 + r0 r1 + r1^2) / 3.
  for (bool one_radius : {false, true}) {
    SCOPED_TRACE(one_radius ? "one radius of two keys" : "a radius per point");
    PointsSpec s;
    s.mode = kPointsSphere;
    s.keys = 2;
    // Both keys have the same centre, so the change in covered area comes from the radius alone.
    s.centres = {{0, 0, -1}, {0, 0, -1}};
    s.radius = {0.1f, 0.5f};
    s.radius_keys = 2;
    TestPoints p(s);
    // TestPoints chose the one-radius kind because there is one radius per key. The kind has to be
    // replaced before the accelerator is made.
    if (!one_radius) p.record().kind = kPointsKindSphere;  // the same radii read from the packets
    auto accel = p.accel();
    EXPECT_NEAR(4 * CoveredShare(*accel, p, 512, true), 0.324631, 0.005 * 0.324631);
  }
}

TEST(PointsMotion, MovingQuadsAndDisksFollowTheirCentres) {
  for (uint8_t mode : {uint8_t(kPointsDisk), uint8_t(kPointsQuad)}) {
    PointsSpec s;
    s.mode = mode;
    s.keys = 3;
    s.centres = {{-1, 0, -5}, {1, 0, -5}, {3, 0, -5}};
    s.radius = {0.5f};
    TestPoints p(s);
    auto accel = p.accel();
    Pool pool;
    // At time 0.25 the point is at x = 0, at 0.75 at x = 2.
    EXPECT_TRUE(std::isfinite(Nearest(*accel, p, MakeRay({0, 0, 0}, {0, 0, -1}, 0.25f), pool).t));
    // By then the point has moved to x = 2, and a radius of 0.5 does not reach back to x = 0.
    EXPECT_FALSE(std::isfinite(Nearest(*accel, p, MakeRay({0, 0, 0}, {0, 0, -1}, 0.75f), pool).t));
    const HitEntry h = Nearest(*accel, p, MakeRay({2, 0, 0}, {0, 0, -1}, 0.75f), pool);
    EXPECT_NEAR(h.t, 5, 1e-4);
    EXPECT_GE(h.prim, 4u);  // a slot of the second key interval's packet
  }
}

// All hits of a ray on a list that collects them, with or without an opaque cut.
std::vector<HitEntry> AllHits(Accel& accel, TestPoints& p, const IsectRay& ray, Pool& pool) {
  HitList* hits = HitListCreate(pool.pool, 16, INFINITY, false);
  ObjectRef obj = p.ref();
  accel.intersect(&obj, &ray, hits);
  // Copies the entries out of pool memory, so the result stays valid whatever the pool does later.
  return {hits->entries(), hits->entries() + hits->count};
}

TEST(PointsRules, PaddingSelfHitsAndVolumes) {
  Pool pool;
  {
    // One translucent disk, alone in its packet: the three padding lanes add nothing.
    TestPoints p(OnePoint(kPointsDisk), false);
    auto accel = p.accel();
    EXPECT_EQ(AllHits(*accel, p, MakeRay({0, 0, 0}, {0, 0, -1}), pool).size(), 1u);
    // A ray leaving that disk never meets it again.
    ObjectRef self = p.ref();
    IsectRay ray = MakeRay({0, 0, 0}, {0, 0, -1});
    ray.origin_ref = &self;
    // The slot number and origin_ref together name the primitive being left. The ray starts 5 away
    // from the disk, so the hit has to be dropped by identity and not because t is close to zero.
    ray.self_prim = 0;
    EXPECT_TRUE(AllHits(*accel, p, ray, pool).empty());
  }
  {
    // Not opaque, so the far side at t = 6 must be reported as well as the near side at t = 4.
    TestPoints p(OnePoint(kPointsSphere), false);
    auto accel = p.accel();
    const auto both = AllHits(*accel, p, MakeRay({0, 0, 0}, {0, 0, -1}), pool);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_FLOAT_EQ(both[0].t, 4);
    EXPECT_FLOAT_EQ(both[1].t, 6);
    // Leaving the sphere inward from its near side: only the far root.
    ObjectRef self = p.ref();
    // The origin lies on the sphere's surface at z = -4, giving roots 0 and 2; the self-hit rule
    // has to drop the first without losing the second.
    IsectRay ray = MakeRay({0, 0, -4}, {0, 0, -1});
    ray.origin_ref = &self;
    ray.self_prim = 0;
    const auto far = AllHits(*accel, p, ray, pool);
    ASSERT_EQ(far.size(), 1u);
    EXPECT_FLOAT_EQ(far[0].t, 2);
  }
  {
    PointsSpec s = OnePoint(kPointsSphere);
    // A step size above zero makes the sphere a volume: the span from 4 to 6 goes to the volume
    // list and no surface hit is recorded. The density expected below is 1 / 0.5 = 2.
    s.step_size = 0.5f;
    TestPoints p(s);
    auto accel = p.accel();
    HitList* hits = HitListCreate(pool.pool, 4, INFINITY, false);
    ObjectRef obj = p.ref();
    const IsectRay ray = MakeRay({0, 0, 0}, {0, 0, -1});
    accel->intersect(&obj, &ray, hits);
    EXPECT_EQ(hits->count, 0u);
    ASSERT_TRUE(hits->volume_list);
    EXPECT_FLOAT_EQ(hits->volume_list->t0, 4);
    EXPECT_FLOAT_EQ(hits->volume_list->t1, 6);
    EXPECT_FLOAT_EQ(hits->volume_list->sample_density, 2);
  }
}

TEST(PointsHardInput, DegeneratePointsAreNeverHit) {
  Pool pool;
  const struct {
    const char* what;
    PointsSpec spec;
    KtPoint origin;
  } kCases[] = {
      {"quad of aspect 0", OnePoint(kPointsQuad, 0), {0, 0, 0}},
      {"quad of radius 0",
       [] {
         auto s = OnePoint(kPointsQuad);
         s.radius = {0};
         return s;
       }(),
       {0, 0, 0}},
      {"sphere of radius 0",
       [] {
         // The ray passes exactly through the centre, where a plain comparison such as the one in
         // AnalyticNearest (0 <= 0) would count a hit. The packet test must reject radius 0
         // explicitly or by a strict comparison.
         auto s = OnePoint(kPointsSphere);
         s.radius = {0};
         return s;
       }(),
       {0, 0, 0}},
      {"disk of radius 0",
       [] {
         auto s = OnePoint(kPointsDisk);
         s.radius = {0};
         return s;
       }(),
       {0, 0, 0}},
      {"quad seen from straight above", OnePoint(kPointsQuad), {0, 10, -5}},
      {"disk seen from its centre", OnePoint(kPointsDisk), {0, 0, -5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TestPoints p(c.spec);
    auto accel = p.accel();
    // The raised origin looks straight down at its quad, along the y axis from which the quad
    // takes its upright direction, so no sideways axis can be derived. The other cases look along
    // -z.
    const KtVector dir = c.origin.y > 0 ? KtVector{0, -1, 0} : KtVector{0, 0, -1};
    EXPECT_FALSE(std::isfinite(Nearest(*accel, p, MakeRay(c.origin, dir), pool).t));
  }
}

// The packet tests draw a sphere or disk of radius -r as one of radius r, so its box must hold
// it too: a hierarchy finds it where a list does.
TEST(PointsHardInput, ANegativeRadiusIsBoundedAsItIsDrawn) {
  Pool pool;
  for (uint8_t mode : {uint8_t(kPointsSphere), uint8_t(kPointsDisk)})
    for (uint32_t n : {1u, 5u}) {
      SCOPED_TRACE(::testing::Message() << (mode == kPointsDisk ? "disks, " : "spheres, ") << n << " points");
      PointsSpec s;
      s.mode = mode;
      for (uint32_t i = 1; i < n; ++i) {
        s.centres.push_back({float(i), 0, -1});
        s.radius.push_back(0.1f);
      }
      // The negative radius comes last, at x = 10 and far from the others at x = 1 to 4, so a
      // neighbour's box cannot hide a wrong one. With n = 1 it is also the shared radius of a
      // one-radius kind.
      s.centres.push_back({10, 0, -1});
      s.radius.push_back(-0.5f);
      TestPoints p(s);
      auto accel = p.accel();
      EXPECT_STREQ(accel->name(), n == 1 ? "list" : "bvh4");
      const HitEntry h = Nearest(*accel, p, MakeRay({10.3f, 0, 0}, {0, 0, -1}), pool);
      // The ray passes 0.3 beside the centre: the disk gives t = 1 + 0.09 = 1.09, the sphere t = 1
      // - sqrt(0.16) = 0.6.
      EXPECT_NEAR(h.t, mode == kPointsDisk ? 1.09f : 1 - std::sqrt(0.25f - 0.09f), 1e-4);
    }
}

TEST(PointsHardInput, CoincidentSpheresAreHitAsOne) {
  PointsSpec s;
  s.mode = kPointsSphere;
  // All bounds are identical, so no split by position can separate them; the build must still
  // finish and keep every leaf usable.
  s.centres.assign(300000, KtPoint{0, 0, -5});
  s.radius = {1};
  TestPoints p(s);
  auto accel = p.accel();
  Pool pool;
  EXPECT_FLOAT_EQ(Nearest(*accel, p, MakeRay({0, 0, 0}, {0, 0, -1}), pool).t, 4);
  EXPECT_FLOAT_EQ(Nearest(*accel, p, MakeRay({0.5f, 0, 0}, {0, 0, -1}), pool).t, 5 - std::sqrt(0.75f));
}

TEST(PointsRebuild, ASecondAcceleratorAfterPackingReleasedTheArraysIsEmpty) {
  PointsSpec s = RandomSpheres(500, 2, false, 3);
  // With 500 points per key, elements 0 and 500 are the same point at both keys. It stays on the
  // ray's axis, so the ray is sure to hit something at time 0.3.
  s.centres[0] = s.centres[500] = {0, 0, -3};
  s.radius[0] = 0.1f;
  TestPoints p(s);
  Pool pool;
  const IsectRay ray = MakeRay({0, 0, 0.5f}, {0, 0, -1}, 0.3f);
  EXPECT_TRUE(std::isfinite(Nearest(*p.accel(), p, ray, pool).t));
  // Outside a session scene data is not preserved: packing has released the arrays.
  ASSERT_EQ(p.record().points, nullptr);
  // The accelerator is chosen from the record as it is now, and without points it gets the empty
  // one, which must answer a miss and not read the released arrays.
  auto empty = p.accel();
  EXPECT_STREQ(empty->name(), "empty");
  EXPECT_FALSE(std::isfinite(Nearest(*empty, p, ray, pool).t));
}

TEST(PointsRebuild, ASecondAcceleratorOverPreservedArraysPacksAgain) {
  OptionsData options{};
  options.preserve_scene_data = true;
  OptionsData* saved = g_options;
  g_options = &options;
  for (uint32_t keys : {1u, 3u}) {
    PointsSpec s = RandomSpheres(500, keys, false, 3);
    // Places point 0 on the ray's axis at every key, so a hit is certain whatever the random
    // spheres do.
    for (uint32_t k = 0; k < keys; ++k) s.centres[size_t(k) * 500] = {0, 0, -3};
    TestPoints p(s);
    Pool pool;
    const IsectRay ray = MakeRay({0, 0, 0.5f}, {0, 0, -1}, 0.3f);
    const HitEntry first = Nearest(*p.accel(), p, ray, pool);
    ASSERT_TRUE(std::isfinite(first.t));
    ASSERT_NE(p.record().points, nullptr);
    // The first accelerator's packets are freed by the second packing (a leak otherwise).
    const HitEntry second = Nearest(*p.accel(), p, ray, pool);
    EXPECT_EQ(second.t, first.t);
    // prim is a packet slot, and prim_index maps it to a point. Both slots are looked up in the
    // second packing's table, so the old slot must still lead to the same point.
    EXPECT_EQ(p.record().prim_index[second.prim], p.record().prim_index[first.prim]);
  }
  g_options = saved;
}

// A render whose abort flag the test controls.
class PointsAbort : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TheRuntime().render;
    // The runtime only borrows the fixture's state, so TearDown puts the former pointer back
    // before the fixture goes away; GoogleTest runs it even when an ASSERT ends the test body
    // early.
    TheRuntime().render = &state_;
  }
  void TearDown() override { TheRuntime().render = saved_; }
  RenderState state_;
  RenderState* saved_ = nullptr;
};

TEST_F(PointsAbort, AnAbortedBuildLeavesNoTraceOnTheNextOne) {
  const PointsSpec s = RandomSpheres(30000, 4, false, 5);
  TestPoints aborted(s), fresh(s);
  auto cut = aborted.accel();
  Pool pool;
  const IsectRay probe = MakeRay({0, 0, 0.5f}, {0, 0, -1}, 0.4f);
  // Raised after the accelerator is made but before its first ray, so the build that the probe
  // starts is the one cut short.
  state_.abort_flag.store(1);
  EXPECT_FALSE(std::isfinite(Nearest(*cut, aborted, probe, pool).t));
  // The aborted build must leave no partial packets in the record, as the next ray would otherwise
  // take them for a finished build.
  EXPECT_EQ(aborted.record().motion_packets, nullptr);
  state_.abort_flag.store(0);
  auto clean = fresh.accel();
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1), time(0, 1);
  for (int r = 0; r < 500; ++r) {
    const IsectRay ray = MakeRay({u(rng), u(rng), 0.5f}, {0, 0, -1}, time(rng));
    // The same accelerator that was aborted now has to build itself again. Exact equality of t and
    // prim is expected, because both records hold the same input and a repeated build must give
    // the same slot order.
    const HitEntry a = Nearest(*cut, aborted, ray, pool), b = Nearest(*clean, fresh, ray, pool);
    ASSERT_EQ(a.t, b.t) << "ray " << r;
    ASSERT_EQ(a.prim, b.prim) << "ray " << r;
  }
  // Compares the slot order as a whole, including slots that none of the 500 rays reached.
  EXPECT_EQ(aborted.record().prim_index, fresh.record().prim_index);
}

}  // namespace
}  // namespace kivrel::testing
