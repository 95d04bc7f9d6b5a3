// The bounding box suite: area, volume, centre, interpolation, union, triangle bounds and the
// inclusive inside test of the public box functions, and the ray-box slab test. Its own hooks
// rewrite the fixture boxes around every test. The assertion texts are the source text of the
// checks, so formatting is kept off where it would change them.
#include <bit>
#include <type_traits>

#include "ki/math.h"
#include "math/bbox.h"
#include "selftest/suites.h"

using namespace kivrel;

namespace {

// b0 to b4 for the box functions; bf0 to bf4, the same boxes, for the ray tests; bbox takes the
// results of the lerp, union and triangle tests.
KtBBox b0, b1, b2, b3, b4;
// A second set under names of its own, so the ray tests do not share storage with the boxes passed
// to the other functions.
KtBBox bf0, bf1, bf2, bf3, bf4;
KtBBox bbox;

// Gives both sets the same five boxes: a single point at the origin, the unit cube, its mirror
// image on the negative side, a cube of side 10, and a box of 2 by 4 by 6 centred on the origin. A
// further box needs an entry in the values, in both pointer rows and in the loop count.
void WriteFixtures() {
  const KtBBox boxes[5] = {{{0, 0, 0}, {0, 0, 0}},
                           {{0, 0, 0}, {1, 1, 1}},
                           {{-1, -1, -1}, {0, 0, 0}},
                           {{0, 0, 0}, {10, 10, 10}},
                           {{-1, -2, -3}, {1, 2, 3}}};
  KtBBox* fixtures[2][5] = {{&b0, &b1, &b2, &b3, &b4}, {&bf0, &bf1, &bf2, &bf3, &bf4}};
  for (auto& set : fixtures)
    for (int i = 0; i < 5; ++i) *set[i] = boxes[i];
}

}  // namespace

// Exact comparison works because small whole numbers are exact in float. For b4 the sum is 2 *
// (2*4 + 4*6 + 2*6) = 88; the point b0 has no area.
static void BBoxTestArea() {
  KI_ASSERT_TRUE(KiBBoxArea(b0) == 0.0f);
  KI_ASSERT_TRUE(KiBBoxArea(b1) == 6.0f);
  KI_ASSERT_TRUE(KiBBoxArea(b2) == 6.0f);
  KI_ASSERT_TRUE(KiBBoxArea(b3) == 600.0f);
  KI_ASSERT_TRUE(KiBBoxArea(b4) == 88.0f);
}

static void BBoxTestVolume() {
  KI_ASSERT_TRUE(KiBBoxVolume(b0) == 0.0f);
  KI_ASSERT_TRUE(KiBBoxVolume(b1) == 1.0f);
  KI_ASSERT_TRUE(KiBBoxVolume(b2) == 1.0f);
  KI_ASSERT_TRUE(KiBBoxVolume(b3) == 1000.0f);
  // The sides of b4 are 2, 4 and 6, so the volume is 48. The negative corner must not affect the
  // sign.
  KI_ASSERT_TRUE(KiBBoxVolume(b4) == 48.0f);
}

// The centre is the midpoint of min and max on each axis: b2 runs from -1 to 0 and gives -0.5. For
// b4 the bounds cancel out on every axis although its sides differ.
static void BBoxTestCenter() {
  KtPoint c0 = KiBBoxCenter(b0), c1 = KiBBoxCenter(b1), c2 = KiBBoxCenter(b2), c3 = KiBBoxCenter(b3),
          c4 = KiBBoxCenter(b4);
  KI_ASSERT_DBL_EQUALS(0.0, c0.x, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.0, c0.y, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.0, c0.z, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.5, c1.x, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.5, c1.y, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.5, c1.z, 1e-6);
  KI_ASSERT_DBL_EQUALS(-0.5, c2.x, 1e-6);
  KI_ASSERT_DBL_EQUALS(-0.5, c2.y, 1e-6);
  KI_ASSERT_DBL_EQUALS(-0.5, c2.z, 1e-6);
  KI_ASSERT_DBL_EQUALS(5.0, c3.x, 1e-6);
  KI_ASSERT_DBL_EQUALS(5.0, c3.y, 1e-6);
  KI_ASSERT_DBL_EQUALS(5.0, c3.z, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.0, c4.x, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.0, c4.y, 1e-6);
  KI_ASSERT_DBL_EQUALS(0.0, c4.z, 1e-6);
}

// The six bounds of bbox against their expected texts and values, min then max.
#define KI_ASSERT_BBOX(lo, hi)                  \
  do {                                          \
    KI_ASSERT_DBL_EQUALS(lo, bbox.min.x, 1e-6); \
    KI_ASSERT_DBL_EQUALS(lo, bbox.min.y, 1e-6); \
    KI_ASSERT_DBL_EQUALS(lo, bbox.min.z, 1e-6); \
    KI_ASSERT_DBL_EQUALS(hi, bbox.max.x, 1e-6); \
    KI_ASSERT_DBL_EQUALS(hi, bbox.max.y, 1e-6); \
    KI_ASSERT_DBL_EQUALS(hi, bbox.max.z, 1e-6); \
  } while (0)

// KI_ASSERT_BBOX takes one lower and one upper value for all three axes, so only boxes with equal
// bounds on each axis can be used here.
static void BBoxTestLerp() {
  bbox = KiBBoxLerp(0, b0, b0);
  KI_ASSERT_BBOX(0.0, 0.0);
  bbox = KiBBoxLerp(1, b0, b1);
  KI_ASSERT_BBOX(0.0, 1.0);
  bbox = KiBBoxLerp(0.2f, b0, b1);
  // 0.2f differs from the double 0.2 by about 3e-9, well within the tolerance of 1e-6.
  KI_ASSERT_BBOX(0.0, 0.2);
  // Min and max are blended separately: (-1 + 0) / 2 = -0.5 and (0 + 10) / 2 = 5.
  bbox = KiBBoxLerp(0.5f, b2, b3);
  KI_ASSERT_BBOX(-0.5, 5);
}

#undef KI_ASSERT_BBOX

static void BBoxTestUnion() {
  bbox = b0;
  KI_ASSERT_TRUE(KiBBoxArea(bbox) == 0.0f);
  KI_ASSERT_TRUE(KiBBoxVolume(bbox) == 0.0f);
  bbox = KiBBoxUnion(b0, b1);
  KI_ASSERT_TRUE(KiBBoxArea(bbox) == 6.0f);
  KI_ASSERT_TRUE(KiBBoxVolume(bbox) == 1.0f);
  // The two unit cubes touch only at the origin, so their union is the cube from -1 to 1, much
  // larger than the two together: side 2, area 6 * 4 = 24, volume 8.
  bbox = KiBBoxUnion(b1, b2);
  KI_ASSERT_TRUE(KiBBoxArea(bbox) == 24.0f);
  KI_ASSERT_TRUE(KiBBoxVolume(bbox) == 8.0f);
}

static void BBoxTestTriangle() {
  KI_ASSERT_SETTLED(sizeof(KtBBox) == 6 * sizeof(float));
  // The corners span 0 to 1 on every axis, which makes the volume 1 even though the triangle
  // itself is flat.
  bbox = KiBBoxTriangle(KtPoint{0, 0, 0}, KtPoint{1, 0, 1}, KtPoint{0, 1, 0.5f});
  KI_ASSERT_TRUE(KiBBoxVolume(bbox) == 1.0f);
  KI_ASSERT_SETTLED(std::is_trivially_copyable_v<KtBBox>);
  // The extents are 4 in x (-1 to 3), 2 in y and 2 in z, so the volume is 16. No single corner
  // holds all the minima, so each axis has to be searched separately.
  bbox = KiBBoxTriangle(KtPoint{-1, 0, 1}, KtPoint{3, -1, 0}, KtPoint{0, 1, -1});
  KI_ASSERT_TRUE(KiBBoxVolume(bbox) == 16.0f);
}

static void BBoxTestInside() {
  // All three points lie on the boundary of b1 and count as inside. p0 is the whole of b0 and the
  // max corner of b2, while p1 and p2 exceed both of those boxes on at least one axis.
  const KtPoint p0 = {0, 0, 0}, p1 = {1, 0, 0}, p2 = {0, 1, 1};
  KI_ASSERT_TRUE(KiBBoxInside(b0, p0));
  KI_ASSERT_FALSE(KiBBoxInside(b0, p1));
  KI_ASSERT_FALSE(KiBBoxInside(b0, p2));
  KI_ASSERT_TRUE(KiBBoxInside(b1, p0));
  KI_ASSERT_TRUE(KiBBoxInside(b1, p1));
  KI_ASSERT_TRUE(KiBBoxInside(b1, p2));
  KI_ASSERT_TRUE(KiBBoxInside(b2, p0));
  KI_ASSERT_FALSE(KiBBoxInside(b2, p1));
  KI_ASSERT_FALSE(KiBBoxInside(b2, p2));
}

// clang-format off
static void BBoxTestRayHit() {
  const float diagonal = std::bit_cast<float>(0x3F13CD3Au);
  const KtPoint origin = {0, 0, 0};
  const KtVector dir = {diagonal, diagonal, diagonal};
  const float lower = std::bit_cast<float>(0x358637BDu), upper = std::bit_cast<float>(0x5368D4A5u);
  // t0 and t1 go in as the range to search and come back as the part inside the box. They have to
  // be reset before each intersection, or a call would start from the narrowed range of the one
  // before.
  float t0 = lower, t1 = upper;
  // The ray starts on this point-sized box and meets it only at t = 0. As lower is above 0,
  // nothing of the range is left and the result is a miss.
  KI_ASSERT_TRUE(BBoxRayIntersect(&origin, &dir, &bf0, &t0, &t1) == false);
  t0 = lower, t1 = upper;
  KI_ASSERT_TRUE(BBoxRayIntersect(&origin, &dir, &bf1, &t0, &t1) == true);
  KI_ASSERT_DBL_EQUALS(0.0, t0, 1e-6);
  KI_ASSERT_DBL_EQUALS(KI_SQRT3, t1, 1e-6);
  t0 = lower, t1 = upper;
  // The ray leaves bf2 at its origin and the rest of the box lies behind it, so this is a miss for
  // the same reason as bf0.
  KI_ASSERT_TRUE(BBoxRayIntersect(&origin, &dir, &bf2, &t0, &t1) == false);
  t0 = lower, t1 = upper;
  KI_ASSERT_TRUE(BBoxRayIntersect(&origin, &dir, &bf3, &t0, &t1) == true);
  KI_ASSERT_DBL_EQUALS(0.0, t0, 1e-6);
  // Floats near 17.3 lie about 1.9e-6 apart, more than the 1e-6 allowed elsewhere. The tolerance
  // here has the bits of lower with the exponent raised by one, which makes it twice as large.
  KI_ASSERT_FLT_EQUALS(KI_SQRT3*10, t1, std::bit_cast<float>(0x360637BDu));
  t0 = lower, t1 = upper;
  KI_ASSERT_TRUE(BBoxRayIntersect(&origin, &dir, &bf4, &t0, &t1) == true);
  // The overlap test takes its range as constants and only answers hit or miss, so nothing has to
  // be reset between calls. It must agree with the five intersection results above.
  KI_ASSERT_TRUE(BBoxRayOverlap(&origin, &dir, &bf0, KI_EPSILON, KI_BIG) == false);
  KI_ASSERT_TRUE(BBoxRayOverlap(&origin, &dir, &bf1, KI_EPSILON, KI_BIG) == true);
  KI_ASSERT_TRUE(BBoxRayOverlap(&origin, &dir, &bf2, KI_EPSILON, KI_BIG) == false);
  KI_ASSERT_TRUE(BBoxRayOverlap(&origin, &dir, &bf3, KI_EPSILON, KI_BIG) == true);
  KI_ASSERT_TRUE(BBoxRayOverlap(&origin, &dir, &bf4, KI_EPSILON, KI_BIG) == true);
}
// clang-format on

namespace kivrel::selftest {

// WriteFixtures has no other caller, so the tests depend on this hook for their boxes. Running it
// for each test also means that a box changed by one does not reach the next.
void BBoxSetUp() {
  DefaultSetUp();
  WriteFixtures();
}

void BBoxTearDown() { DefaultTearDown(); }

// Both hooks are replaced as a pair, so that the default setup called in BBoxSetUp is matched by
// the default teardown.
void AddBBoxTests(TestSuite* suite) {
  suite->setup = BBoxSetUp;
  suite->teardown = BBoxTearDown;
  AddTest(suite, BBoxTestArea);
  AddTest(suite, BBoxTestVolume);
  AddTest(suite, BBoxTestCenter);
  AddTest(suite, BBoxTestLerp);
  AddTest(suite, BBoxTestUnion);
  AddTest(suite, BBoxTestTriangle);
  AddTest(suite, BBoxTestInside);
  AddTest(suite, BBoxTestRayHit);
}

}  // namespace kivrel::selftest
