// Direction helpers and environment mappings: closed forms, the edge cases of each mapping,
// and derivative twins against finite differences.
#include <gtest/gtest.h>

#include <cmath>

#include "ki.h"
#include "math/vector.h"

namespace kivrel {
namespace {

using MapFn = void (*)(const KtVector*, float*, float*);
using DerivFn = void (*)(const KtVector*, const KtVector*, const KtVector*, float*, float*, float*, float*,
                         float*, float*);

// Normalizes, so that the tests can give directions by their proportions.
KtVector Unit(float x, float y, float z) { return Normalize(KtVector{x, y, z}); }

TEST(Mappings, EdgeCases) {
  const float kSqrtHalf = std::sqrt(0.5f);
  // The cubic map is a grid of three columns by four rows, so a face centre falls on sixths of u
  // and eighths of v: +x at (5/6, 5/8). On the mirrored ball +x lies 90 degrees from +z, at radius
  // sin(45 degrees) / 2 = 0.35355 from the centre. The direction -z lies on the latlong seam,
  // where u = 0 and u = 1 are the same meridian; the table pins 1.
  const struct {
    const char* name;
    MapFn map;
    KtVector dir;
    float u, v;
  } kCases[] = {
      {"ball +z", KiMappingMirroredBall, {0, 0, 1}, 0.5f, 0.5f},
      {"ball -z", KiMappingMirroredBall, {0, 0, -1}, 1.0f, 0.0f},
      {"ball +x", KiMappingMirroredBall, {1, 0, 0}, 0.5f + 0.35355338f, 0.5f},
      {"angular +z", KiMappingAngularMap, {0, 0, 1}, 0.5f, 0.5f},
      {"angular -z", KiMappingAngularMap, {0, 0, -1}, 0.0f, 0.0f},
      {"angular +x", KiMappingAngularMap, {1, 0, 0}, 0.25f, 0.5f},
      {"latlong +z", KiMappingLatLong, {0, 0, 1}, 0.5f, 0.5f},
      {"latlong +y", KiMappingLatLong, {0, 1, 0}, 0.5f, 1.0f},
      {"latlong -x", KiMappingLatLong, {-1, 0, 0}, 0.75f, 0.5f},
      {"latlong -z", KiMappingLatLong, {0, 0, -1}, 1.0f, 0.5f},
      {"cube +x", KiMappingCubicMap, {1, 0, 0}, 0.8333333f, 0.625f},
      {"cube -x", KiMappingCubicMap, {-1, 0, 0}, 0.16666667f, 0.625f},
      {"cube +z", KiMappingCubicMap, {0, 0, 1}, 0.5f, 0.125f},
      {"cube -y", KiMappingCubicMap, {0, -1, 0}, 0.5f, 0.375f},
      // A tie of x and y goes to the x face, inside it, also with z = 0.
      {"cube x = y", KiMappingCubicMap, {kSqrtHalf, kSqrtHalf, 0}, 0.8333333f, 0.75f},
      {"cube x = -y", KiMappingCubicMap, {-kSqrtHalf, kSqrtHalf, 0}, 0.16666667f, 0.75f},
  };
  for (const auto& c : kCases) {
    // No expected value is near -1, so a mapping that leaves an output unwritten fails.
    float u = -1, v = -1;
    c.map(&c.dir, &u, &v);
    EXPECT_NEAR(u, c.u, 2e-4) << c.name;
    EXPECT_NEAR(v, c.v, 2e-4) << c.name;
  }
}

TEST(Mappings, DirectionsJustLongerThanOneStayFinite) {
  // The literal rounds to the next float above 1, a length that rounding in a normalization can
  // give. There 1 - z * z, and 1 + z at the pole, are slightly negative, and a square root of
  // either would be NaN.
  const KtVector up{0, 0, 1.0000001f}, pole{0, 0, -1.0000001f};
  float u, v, du[4];
  const KtVector d{1, 0, 0};
  KiMappingMirroredBallDerivs(&up, &d, &d, &u, &v, &du[0], &du[1], &du[2], &du[3]);
  EXPECT_TRUE(std::isfinite(u) && std::isfinite(v));
  KiMappingMirroredBall(&pole, &u, &v);
  EXPECT_TRUE(std::isfinite(u) && std::isfinite(v));
}

// The derivative of the mapping along a tangent direction D, by central differences on the
// sphere.
void NumericDerivative(MapFn map, const KtVector& dir, const KtVector& D, float* du, float* dv) {
  // With this step the truncation error is around 1e-6 and the float rounding error around 3e-5,
  // both far below the 2e-3 that the caller allows.
  const float h = 1e-3f;
  // D is tangent, so normalizing changes the points only to second order in h. D need not have
  // unit length: the result scales with it, as the twins' derivatives must.
  KtVector a = Normalize(dir + h * D), b = Normalize(dir - h * D);
  float ua, va, ub, vb;
  map(&a, &ua, &va);
  map(&b, &ub, &vb);
  *du = (ua - ub) / (2 * h);
  *dv = (va - vb) / (2 * h);
}

TEST(Mappings, DerivativesFollowTheMapping) {
  const struct {
    const char* name;
    MapFn map;
    DerivFn derivs;
  } kMaps[] = {
      {"ball", KiMappingMirroredBall, KiMappingMirroredBallDerivs},
      {"angular", KiMappingAngularMap, KiMappingAngularMapDerivs},
      {"latlong", KiMappingLatLong, KiMappingLatLongDerivs},
      {"cube", KiMappingCubicMap, KiMappingCubicMapDerivs},
  };
  // The largest components are +z, -x, -y, -z and +z, which covers four cube faces. Each direction
  // keeps more than a step away from a tie between faces and from the latlong seam, where a
  // central difference would span a jump.
  const KtVector kDirs[] = {Unit(0.3f, 0.4f, 0.5f), Unit(-0.6f, 0.2f, 0.3f), Unit(0.1f, -0.7f, -0.2f),
                            Unit(0.2f, 0.1f, -0.9f), Unit(-0.5f, -0.4f, 0.6f)};
  for (const auto& m : kMaps)
    for (const KtVector& dir : kDirs) {
      // Two tangent directions of different lengths.
      const KtVector dx = 0.5f * Normalize(Cross(dir, {0, 1, 0})), dy = 0.25f * Normalize(Cross(dir, dx));
      float u, v, dudx, dudy, dvdx, dvdy, u0, v0;
      // The outputs come as du/dx, du/dy, dv/dx, dv/dy, so the first and third belong to dx and
      // the others to dy.
      m.derivs(&dir, &dx, &dy, &u, &v, &dudx, &dudy, &dvdx, &dvdy);
      m.map(&dir, &u0, &v0);
      // Compared exactly: a twin must give the very u and v of its plain mapping, not merely close
      // ones.
      EXPECT_EQ(u, u0) << m.name;
      EXPECT_EQ(v, v0) << m.name;
      float nu, nv;
      NumericDerivative(m.map, dir, dx, &nu, &nv);
      EXPECT_NEAR(dudx, nu, 2e-3) << m.name << " du/dx";
      EXPECT_NEAR(dvdx, nv, 2e-3) << m.name << " dv/dx";
      NumericDerivative(m.map, dir, dy, &nu, &nv);
      EXPECT_NEAR(dudy, nu, 2e-3) << m.name << " du/dy";
      EXPECT_NEAR(dvdy, nv, 2e-3) << m.name << " dv/dy";
    }
}

TEST(Mappings, TwinsWithoutDerivativesLeaveThemAlone) {
  const KtVector dir = Unit(0.3f, 0.4f, 0.5f);
  for (DerivFn f : {KiMappingMirroredBallDerivs, KiMappingAngularMapDerivs, KiMappingLatLongDerivs}) {
    // The sevens are markers: with null tangents the four derivative outputs must not be written.
    float u, v, d[4] = {7, 7, 7, 7};
    f(&dir, nullptr, nullptr, &u, &v, &d[0], &d[1], &d[2], &d[3]);
    for (float x : d) EXPECT_EQ(x, 7.0f);
  }
  // On the axis of the ball and angular maps the azimuth is undefined: derivatives are zero.
  const KtVector axis{0, 0, 1}, D{1, 0, 0};
  float u, v, d[4] = {7, 7, 7, 7};
  // Here the tangents are given, so the sevens must be overwritten, and with zeros rather than the
  // NaN of a division by the zero distance from the axis.
  KiMappingAngularMapDerivs(&axis, &D, &D, &u, &v, &d[0], &d[1], &d[2], &d[3]);
  for (float x : d) EXPECT_EQ(x, 0.0f);
}

TEST(Directions, ReflectAndKeepAboveTheSurface) {
  const KtVector I = Unit(1, 0, -1), N{0, 0, 1};
  KtVector R;
  KiReflect(&I, &N, &R);
  EXPECT_NEAR(R.x, I.x, 1e-6);
  EXPECT_NEAR(R.z, -I.z, 1e-6);
  // A bumped normal tilted so far that its mirror dips below the geometric surface.
  const KtVector bumped = Unit(0.9f, 0, 0.3f), Ng{0, 0, 1};
  KiReflectSafe(&I, &bumped, &Ng, &R);
  EXPECT_NEAR(R.x, I.x, 1e-6) << "mirrored about Ng instead";
  EXPECT_NEAR(R.z, -I.z, 1e-6);
  const KtVector mild = Unit(0.1f, 0, 1);
  KtVector kept, plain;
  // The mild tilt sends the mirrored ray to about (0.83, 0, 0.55), still above the surface, so the
  // result must equal the plain reflection exactly.
  KiReflectSafe(&I, &mild, &Ng, &kept);
  KiReflect(&I, &mild, &plain);
  EXPECT_EQ(kept.x, plain.x);
  EXPECT_EQ(kept.z, plain.z);
}

TEST(Directions, RefractObeysSnell) {
  const KtVector N{0, 0, 1};
  const float deg = 3.14159265f / 180;
  for (float theta : {0.0f, 25.0f, 60.0f, 85.0f}) {
    const KtVector I{std::sin(theta * deg), 0, -std::cos(theta * deg)};
    KtVector T;
    ASSERT_TRUE(KiRefract(&I, &N, &T, 1.0f, 1.5f));
    // Snell's law with N along z: the tangential part scales by n1 / n2 = 1 / 1.5, and z makes up
    // the rest of the unit length.
    EXPECT_NEAR(T.x, I.x / 1.5f, 1e-6) << theta;
    EXPECT_NEAR(Length(T), 1.0f, 1e-6) << theta;
  }
  // From 1.5 into 1.0 the critical angle is asin(1 / 1.5), about 41.8 degrees, so 42 is just past
  // it: 1.5 * sin(42 degrees) = 1.004 has no refracted angle.
  const KtVector steep{std::sin(42 * deg), 0, -std::cos(42 * deg)};
  KtVector T{9, 9, 9};
  EXPECT_FALSE(KiRefract(&steep, &N, &T, 1.5f, 1.0f));
  EXPECT_EQ(T.x, 9.0f) << "left as it was";
  // Equal indices, and a zero index that cannot be divided by, both count as success and pass the
  // ray straight on.
  for (float n2 : {1.5f, 0.0f}) {
    EXPECT_TRUE(KiRefract(&steep, &N, &T, 1.5f, n2));
    EXPECT_EQ(T.x, steep.x);
    EXPECT_EQ(T.z, steep.z);
  }
}

TEST(Directions, FresnelAndFacing) {
  const KtVector N{0, 0, 1}, head_on{0, 0, -1}, leaving{0, 0.6f, 0.8f};
  EXPECT_FLOAT_EQ(KiFresnelWeight(N, head_on, 0.04f), 0.04f);
  // This direction runs along the normal's side (dot product 0.8) instead of into the surface, and
  // then the weight is 1 whatever the reflectance at normal incidence.
  EXPECT_EQ(KiFresnelWeight(N, leaving, 0.04f), 1.0f);
  const KtVector grazing = Unit(1, 0, -0.5f);
  // Schlick's formula by hand: the cosine is 0.4472, t is 0.5528 and its fifth power about 0.0516,
  // which gives a weight near 0.09.
  const float t = 1 - 0.5f / std::sqrt(1.25f);
  EXPECT_NEAR(KiFresnelWeight(N, grazing, 0.04f), 0.04f + 0.96f * std::pow(t, 5.0f), 1e-6);
  const KtRGB f0{0.1f, 0.5f, 0.9f};
  KtRGB out;
  KiFresnelWeightRGB(&N, &head_on, &f0, &out);
  EXPECT_FLOAT_EQ(out.g, 0.5f);
  KiFresnelWeightRGB(&N, &leaving, &f0, &out);
  EXPECT_EQ(out.r, 1.0f);
  EXPECT_EQ(out.b, 1.0f);

  // The call flips its argument in place, so it works on a copy. Facing means a negative dot
  // product with the direction: 0.8 flips to -0.8, and the second call must then change nothing.
  KtVector n = N;
  KiFaceForward(&n, leaving);
  EXPECT_EQ(n.z, -1.0f);
  KiFaceForward(&n, leaving);
  EXPECT_EQ(n.z, -1.0f) << "already facing";
}

}  // namespace
}  // namespace kivrel
