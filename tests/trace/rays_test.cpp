// Rays made from a shading context: what they inherit, their bounce counts, their minimum
// distance, and mirror and refraction directions with their differentials.
#include <gtest/gtest.h>

#include <cmath>

#include "ki.h"
#include "math/ray_differentials.h"
#include "math/vector.h"

namespace kivrel {
namespace {

// The default minimum distance is this factor times the largest absolute coordinate of the origin,
// so it grows with the spacing of floats there.
constexpr double kOriginScale = 2.384185791015625e-07;  // 2^-22

// A surface point seen from above at 45 degrees, at bounce depth 3.
KtShaderGlobals SurfacePoint() {
  KtShaderGlobals sg{};
  sg.pixel_x = 12;
  sg.pixel_y = 34;
  sg.sample_x = 0.25f;
  sg.sample_y = -0.5f;
  sg.sample_index = 7;
  sg.tid = 5;
  sg.time = 0.75f;
  sg.depth = 3;
  // Uneven starting counts let a test tell which counter a ray raised and which it merely copied.
  sg.diffuse_depth = 1;
  sg.glossy_depth = 2;
  sg.reflection_depth = 1;
  sg.refraction_depth = 0;
  sg.context_kind = KI_CTX_SURFACE;
  sg.inclusive = 1;
  // These two pointers serve as non-null values to compare with what a ray receives.
  sg.context_data = &sg;
  sg.light = reinterpret_cast<KtNode*>(&sg.light);
  sg.ray_dir = Normalize(KtVector{1, 0, -1});
  sg.normal = sg.normal_facing = sg.geo_normal = sg.geo_normal_facing = {0, 0, 1};
  sg.dp_dx = {0.01f, 0, 0};
  sg.dp_dy = {0, 0.01f, 0};
  sg.ddir_dx = {0.001f, 0, 0.001f};
  sg.ddir_dy = {0, 0.002f, 0};
  sg.dn_dx = {0.05f, 0, 0};
  sg.dn_dy = {0, 0.03f, 0};
  return sg;
}

// A shadow ray copies every count. The other types raise depth by one, and each type bit raises
// its own counter: reflection with glossy takes glossy from 2 to 3 and reflection from 1 to 2, yet
// depth only from 3 to 4. A camera ray raises depth alone.
TEST(Rays, BounceCountsFollowTheType) {
  const struct {
    uint32_t type;
    int depth, diffuse, glossy, reflection, refraction;
  } kCases[] = {
      {KI_RAY_SHADOW, 3, 1, 2, 1, 0},
      {KI_RAY_DIFFUSE, 4, 2, 2, 1, 0},
      {KI_RAY_REFLECTION | KI_RAY_GLOSSY, 4, 1, 3, 2, 0},
      {KI_RAY_REFRACTION, 4, 1, 2, 1, 1},
      {KI_RAY_CAMERA, 4, 1, 2, 1, 0},
  };
  const KtShaderGlobals sg = SurfacePoint();
  for (const auto& c : kCases) {
    KtRay ray;
    const KtPoint origin{1, 2, 3};
    const KtVector dir{0, 0, 1};
    KiMakeRay(&ray, c.type, &origin, &dir, 100.0, &sg);
    EXPECT_EQ(ray.depth, c.depth) << c.type;
    EXPECT_EQ(ray.diffuse_depth, c.diffuse) << c.type;
    EXPECT_EQ(ray.glossy_depth, c.glossy) << c.type;
    EXPECT_EQ(ray.reflection_depth, c.reflection) << c.type;
    EXPECT_EQ(ray.refraction_depth, c.refraction) << c.type;
  }
}

TEST(Rays, RaysInheritTheContext) {
  const KtShaderGlobals sg = SurfacePoint();
  KtRay ray;
  const KtPoint origin{1, 2, 3};
  const KtVector dir{0, 1, 0};
  // Set before the call, because KiMakeRay leaves these two as it finds them.
  ray.px = 0.125f;
  ray.py = 0.875f;
  KiMakeRay(&ray, KI_RAY_DIFFUSE, &origin, &dir, 50.0, &sg);
  EXPECT_EQ(ray.type, KI_RAY_DIFFUSE);
  EXPECT_EQ(ray.x, 12);
  EXPECT_EQ(ray.y, 34);
  EXPECT_EQ(ray.sx, 0.25f);
  EXPECT_EQ(ray.sy, -0.5f);
  EXPECT_EQ(ray.px, 0.125f) << "the position in the pixel is the caller's";
  EXPECT_EQ(ray.py, 0.875f);
  EXPECT_EQ(ray.sample_index, 7);
  EXPECT_EQ(ray.tid, 5);
  EXPECT_EQ(ray.time, 0.75f);
  EXPECT_EQ(ray.inclusive, 1);
  EXPECT_EQ(ray.weight, 1.0f);
  EXPECT_EQ(ray.maxdist, 50.0);
  EXPECT_EQ(ray.psg, &sg);
  EXPECT_EQ(ray.light, nullptr);
  EXPECT_EQ(ray.context_data, sg.context_data);
  EXPECT_EQ(ray.dir.y, 1.0f);
  EXPECT_EQ(ray.dOdx.x, 0.01f);
  EXPECT_EQ(ray.dDdx.x, sg.ddir_dx.x);

  // The ray is reused on purpose: the call must clear the context data and differentials of the
  // diffuse ray before it. A shadow ray carries the light instead, the reverse of the diffuse case
  // above.
  KiMakeRay(&ray, KI_RAY_SHADOW, &origin, &dir, 50.0, &sg);
  EXPECT_EQ(ray.light, sg.light);
  EXPECT_EQ(ray.context_data, nullptr);
  for (const KtVector& d : {ray.dOdx, ray.dOdy, ray.dDdx, ray.dDdy}) EXPECT_EQ(d, (KtVector{0, 0, 0}));
}

TEST(Rays, MirrorRaysWithoutDirectionReflect) {
  const KtShaderGlobals sg = SurfacePoint();
  const KtPoint origin{0, 0, 0};
  KtRay ray;
  // The sevens mark a direction that nobody wrote.
  ray.dir = {7, 7, 7};
  // With no direction given, the incoming (0.707, 0, -0.707) is mirrored about the normal +z: x
  // stays and z changes sign.
  KiMakeRay(&ray, KI_RAY_REFLECTION, &origin, nullptr, 1e30, &sg);
  EXPECT_NEAR(ray.dir.x, sg.ray_dir.x, 1e-7);
  EXPECT_NEAR(ray.dir.z, -sg.ray_dir.z, 1e-7);
  ray.dir = {7, 7, 7};
  KiMakeRay(&ray, KI_RAY_DIFFUSE, &origin, nullptr, 1e30, &sg);
  EXPECT_EQ(ray.dir, (KtVector{7, 7, 7})) << "only mirror rays make their own direction";
  // Given a direction, a glossy ray keeps it and still gets mirror differentials.
  const KtVector given{0, 0, 1};
  KiMakeRay(&ray, KI_RAY_GLOSSY, &origin, &given, 1e30, &sg);
  EXPECT_EQ(ray.dir, given);
  // KiReflectRay on a copy supplies the reference differentials, while the original keeps the
  // given direction.
  KtRay mirror = ray;
  KiReflectRay(&mirror, &sg.normal_facing, &sg);
  EXPECT_EQ(ray.dDdx, mirror.dDdx);
  EXPECT_EQ(ray.dDdy, mirror.dDdy);
}

// These cases need a real node to hold ray_bias, so they run inside a session; the plain tests do
// with a bare context.
class RayBias : public ::testing::Test {
 protected:
  void SetUp() override { KiBegin(); }
  void TearDown() override { KiEnd(); }
};

TEST_F(RayBias, OnlyRaysLeavingASurfaceUseTheObjectsBias) {
  KtNode* shape = KiNode("list_aggregate");
  ASSERT_NE(shape, nullptr);
  KiNodeSetFlt(shape, "ray_bias", 0.5f);
  KtShaderGlobals sg = SurfacePoint();
  sg.object = shape;
  const KtPoint far{1000, -20, 3}, zero{0, 0, 0};
  // The largest absolute coordinate of the far origin is 1000, which gives about 2.4e-4, well
  // below the bias of 0.5 and so easy to tell from it.
  const double scale = kOriginScale * 1000.0;
  // Where the bias applies, the result is exactly 0.5, with no scale added. Pure mirror and
  // refraction rays skip it, but a glossy bit beside reflection brings it back, and a volume
  // context ignores it. At the zero origin the largest coordinate is floored at 1e-20, so the
  // distance stays above zero.
  const struct {
    uint32_t type;
    uint8_t kind;
    const KtPoint* origin;
    double mindist;
  } kCases[] = {
      {KI_RAY_REFLECTION, KI_CTX_SURFACE, &far, scale},
      {KI_RAY_REFRACTION, KI_CTX_SURFACE, &far, scale},
      {KI_RAY_DIFFUSE, KI_CTX_SURFACE, &far, 0.5},
      {KI_RAY_SHADOW, KI_CTX_SURFACE, &far, 0.5},
      {KI_RAY_GLOSSY | KI_RAY_REFLECTION, KI_CTX_SURFACE, &far, 0.5},
      {KI_RAY_DIFFUSE, KI_CTX_VOLUME, &far, scale},
      {KI_RAY_CAMERA, KI_CTX_SURFACE, &zero, kOriginScale * double(1e-20f)},
  };
  for (const auto& c : kCases) {
    sg.context_kind = c.kind;
    KtRay ray;
    const KtVector dir{0, 0, 1};
    KiMakeRay(&ray, c.type, c.origin, &dir, 1.0, &sg);
    EXPECT_DOUBLE_EQ(ray.mindist, c.mindist) << "type " << c.type << " kind " << int(c.kind);
  }
  sg.context_kind = KI_CTX_SURFACE;
  sg.object = nullptr;
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_DIFFUSE, &far, nullptr, 1.0, &sg);
  EXPECT_DOUBLE_EQ(ray.mindist, scale) << "no object, no bias";
}

const float kDeg = 3.14159265358979f / 180;

TEST(Rays, RefractionObeysSnell) {
  KtShaderGlobals sg = SurfacePoint();
  const KtVector N{0, 0, 1};
  // From 1.5 to 1 the critical angle is asin(1 / 1.5) = 41.8 degrees, so 41.7 and 41.9 bracket it.
  // The last row has an index of 0 on the far side, which counts as a ratio of 1: the ray goes
  // straight on even at 70 degrees.
  const struct {
    float theta, from, to;
    bool refracts;
  } kCases[] = {
      {0, 1, 1.5f, true},     {30, 1, 1.5f, true},     {80, 1, 1.5f, true},  {30, 1.5f, 1, true},
      {41.7f, 1.5f, 1, true}, {41.9f, 1.5f, 1, false}, {70, 1.5f, 1, false}, {70, 1.5f, 0, true},
  };
  for (const auto& c : kCases) {
    sg.ray_dir = {std::sin(c.theta * kDeg), 0, -std::cos(c.theta * kDeg)};
    KtRay ray;
    ASSERT_EQ(KiRefractRay(&ray, &N, &sg, c.from, c.to), c.refracts)
        << c.theta << " " << c.from << " " << c.to;
    // Total internal reflection returns false but still fills the ray.
    if (!c.refracts) {
      EXPECT_NEAR(ray.dir.z, -sg.ray_dir.z, 1e-6) << "the mirror direction";
      continue;
    }
    // For 30 degrees from 1 to 1.5 the sine 0.5 becomes 0.333, and x is that sine because the
    // normal is z.
    const float eta = c.to == 0 ? 1 : c.from / c.to;
    EXPECT_NEAR(ray.dir.x, eta * sg.ray_dir.x, 1e-6) << "sines in the ratio of the indices";
    EXPECT_NEAR(Length(ray.dir), 1.0f, 1e-6);
    EXPECT_LT(ray.dir.z, 0.0f);
  }
}

// The analytic differentials against central differences of the same construction, with the
// direction and the normal both moving along the screen.
TEST(Rays, DifferentialsMatchFiniteDifferences) {
  const KtVector I = Normalize(KtVector{0.3f, 0.1f, -1}), N = Normalize(KtVector{0.05f, -0.02f, 1});
  const KtVector dI{0.01f, -0.02f, 0.005f}, dN{0.03f, 0.01f, -0.002f};
  const float h = 1e-3f;
  for (float eta : {1.0f, 1 / 1.5f, 1.3f, 3.0f}) {
    RayDifferential out;
    const bool refracted = RefractRayDifferentials(&out, N, {I, dI, dI}, dN, dN, eta);
    auto at = [&](float t) {
      RayDifferential o;
      RefractRayDifferentials(&o, N + t * dN, {I + t * dI, {}, {}}, {}, {}, eta);
      return o.dir;
    };
    // With h = 1e-3, float rounding adds an error of a few 1e-5, well inside the tolerance of
    // 1e-3; a much smaller h would let rounding dominate.
    const KtVector numeric = (at(h) - at(-h)) / (2 * h);
    EXPECT_EQ(refracted, eta < 2) << eta;
    EXPECT_NEAR(out.dDdx.x, numeric.x, 1e-3) << eta;
    EXPECT_NEAR(out.dDdx.y, numeric.y, 1e-3) << eta;
    EXPECT_NEAR(out.dDdx.z, numeric.z, 1e-3) << eta;
  }
}

}  // namespace
}  // namespace kivrel
