// Tangent frames and the choice of the lobe normal.
#include <gtest/gtest.h>

#include <cmath>

#include "bsdf/bsdf.h"
#include "ki/bsdf.h"

namespace kivrel {
namespace {

// Checks the tangent frame builders and the choice of lobe normal against vectors worked out by
// hand and against the general rules for a frame. ExpectNear compares component by component with
// an absolute tolerance, and ExpectOrthonormal builds on it for frames whose exact axes are not
// spelled out. The normal tests share one grazing ray and vary which normal leans along it.
void ExpectNear(const KtVector& a, const KtVector& b, float tol = 1e-6f) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// The dot products alone would also accept a left-handed frame; the cross product settles the
// sign, and swapping u and v would fail it.
void ExpectOrthonormal(const KtVector& u, const KtVector& v, const KtVector& n, float tol = 1e-5f) {
  EXPECT_NEAR(Dot(u, u), 1.0f, tol);
  EXPECT_NEAR(Dot(v, v), 1.0f, tol);
  EXPECT_NEAR(Dot(u, v), 0.0f, tol);
  EXPECT_NEAR(Dot(u, n), 0.0f, tol);
  EXPECT_NEAR(Dot(v, n), 0.0f, tol);
  ExpectNear(Cross(u, v), n, 10 * tol);  // right-handed
}

TEST(ShirleyFrame, AxesAndEveryOctantGiveARightHandedBasis) {
  KtVector u, v, n = {0, 0, 1};
  KiBuildLocalFrameShirley(&u, &v, &n);
  ExpectNear(u, {1, 0, 0});
  ExpectNear(v, {0, 1, 0});

  // y smallest: the helper axis is (0.6, 1, 0.8), so u = normalize((0.8, 0, -0.6)).
  n = {0.6f, 0, 0.8f};
  KiBuildLocalFrameShirley(&u, &v, &n);
  ExpectNear(u, {0.8f, 0, -0.6f});

  const KtVector kNormals[] = {
      {1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0.48f, -0.6f, 0.64f}, {-0.8f, 0.36f, -0.48f}};
  for (const KtVector& m : kNormals) {
    KiBuildLocalFrameShirley(&u, &v, &m);
    ExpectOrthonormal(u, v, m);
  }
  KiBuildLocalFrameShirley(nullptr, &v, &n);  // refused, no crash
}

TEST(PolarFrame, FirstVectorIsHorizontal) {
  KtVector u, v, n = {0, 0, 1};
  KiBuildLocalFramePolar(&u, &v, &n);
  ExpectNear(u, {1, 0, 0}, 1e-5f);
  ExpectNear(v, {0, 1, 0}, 1e-5f);
  const KtVector kNormals[] = {{1, 0, 0}, {0.48f, -0.6f, 0.64f}, {-0.8f, 0.36f, -0.48f}};
  for (const KtVector& m : kNormals) {
    KiBuildLocalFramePolar(&u, &v, &m);
    // Exact even though the sine is approximate: the error may turn or scale u but must not lift
    // it out of the horizontal plane.
    EXPECT_EQ(u.z, 0.0f);
    ExpectOrthonormal(u, v, m, 5e-3f);  // the fast sine is good to about 1e-3
  }
}

TEST(OrthonormalFrame, GivenTangentIsMadePerpendicularElseShirley) {
  const KtVector n = {0, 0, 1}, t = {1, 1, 0.5f}, zero = {0, 0, 0};
  KtVector u, v;
  // Removing the part of t along n leaves (1, 1, 0), then normalised. t is passed for both axes,
  // so v has to be made perpendicular as well.
  OrthonormalFrame(n, &t, &t, &u, &v);
  ExpectNear(u, {float(M_SQRT1_2), float(M_SQRT1_2), 0});
  ExpectOrthonormal(u, v, n);
  const struct {
    const KtVector* u;
    const KtVector* v;
  } kFallbacks[] = {{nullptr, &t}, {&t, nullptr}, {&zero, &t}};
  // Either tangent missing, or a u of zero length, discards the pair.
  for (const auto& c : kFallbacks) {
    OrthonormalFrame(n, c.u, c.v, &u, &v);
    ExpectNear(u, {1, 0, 0});
    ExpectNear(v, {0, 1, 0});
  }
}

TEST(ChooseNormal, FallsBackToTheGeometricNormalWhenTheMirrorDips) {
  KtShaderGlobals sg = {};
  sg.geo_normal_facing = {0, 0, 1};
  sg.ray_dir = Normalize(KtVector{1, 0, -0.2f});  // grazing
  const KtVector shading = {0, 0, 1};
  const KtVector tilted = Normalize(KtVector{0.3f, 0, 1});  // leans along the ray: its mirror dips
  // The second argument is the normal whose mirror is tested, the third the one returned, so
  // tilted passes here although its own mirror dips.
  ExpectNear(ChooseNormal(&sg, shading, tilted), tilted);
  ExpectNear(ChooseNormal(&sg, tilted, tilted), sg.geo_normal_facing);

  sg.normal_unbumped = tilted;
  sg.normal_facing = Normalize(KtVector{0.1f, 0, 1});
  ExpectNear(AutomaticNormal(&sg), sg.geo_normal_facing);
  // The unbumped normal alone decides: normal_facing itself mirrors the ray to z of about -0.002,
  // yet it is returned once normal_unbumped is upright.
  sg.normal_unbumped = shading;
  ExpectNear(AutomaticNormal(&sg), sg.normal_facing);
}

}  // namespace
}  // namespace kivrel
