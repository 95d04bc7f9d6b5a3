// Bump mapping on mesh hits and on contexts without a surface, the polar frame it falls back
// on, and the uv sets shaders read at the corners of the hit triangle.
#include "trace/bump.h"

#include <cmath>

#include "ki/bsdf.h"
#include "ki/user_data.h"
#include "mesh/hand_mesh.h"
#include "scene/log_capture.h"
#include "trace/uv_sets.h"

namespace kivrel::testing {
namespace {

// Bumps the normals of hand-built hits and compares them with slopes worked out by hand, then
// checks the polar frame and the lookup of uv sets. A height callback receives a shader context
// and a data pointer; Slope passes the steepness in and the number of calls out, which tells a
// flat result from an evaluation that was skipped. Meshes are filled in before Node turns them
// into a node, and Shade then makes a hit on a chosen triangle.
void ExpectNear(const KtVector& v, const KtVector& e, float tol, const char* what) {
  EXPECT_NEAR(v.x, e.x, tol) << what;
  EXPECT_NEAR(v.y, e.y, tol) << what;
  EXPECT_NEAR(v.z, e.z, tol) << what;
}

// The unit square at z = 0 with unit uvs: u = x and v = y.
void UnitSquare(HandMesh* m) {
  m->Positions({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  m->Uniform(4, {0, 1, 2, 3});
  m->UVs({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 1, 2, 3});
}

// Shared between a test and its callback through the untyped data pointer, so the count must be
// cleared by hand before a second measurement.
struct Slope {
  float k;
  int calls = 0;
};
float HeightOfU(KtShaderGlobals* sg, void* data) {
  auto* s = static_cast<Slope*>(data);
  ++s->calls;
  return s->k * sg->u;
}
// The same slope read from user data at each copy's own hit coordinates.
float HeightOfData(KtShaderGlobals* sg, void* data) {
  // Zero is what the height is computed from if the lookup writes nothing.
  float x = 0;
  KiUserGetFltFunc("xs", sg, &x);
  return static_cast<Slope*>(data)->k * x;
}
float ConstantHeight(KtShaderGlobals*, void* data) { return *static_cast<float*>(data); }

class BumpTest : public HandMeshTest {};

TEST_F(BumpTest, AHeightRisingAlongUTiltsTheNormalOfAUnitPlaneByItsArcTangent) {
  HandMesh m;
  UnitSquare(&m);
  KtNode* node = Node(m);
  ASSERT_TRUE(KiNodeDeclare(node, "xs", "varying FLOAT"));
  // One value per vertex, equal to that vertex's x. Interpolated over the square it matches u, so
  // both callbacks describe the same slope.
  KiNodeSetArray(node, "xs", KiArray(4, 1, KI_TYPE_FLOAT, 0.0, 1.0, 1.0, 0.0));
  for (auto height : {HeightOfU, HeightOfData}) {
    for (float k : {0.0f, 0.5f, 1.0f, 3.0f}) {
      // The barycentrics and the ray must name the same point: 0.25 of vertex 1 and 0.25 of vertex
      // 2 give (0.5, 0.25), straight below the origin at distance 5.
      KtShaderGlobals* sg = Shade(node, 0, 0.25f, 0.25f, {0.5f, 0.25f, 5}, {0, 0, -1}, 5);
      const KtVector before = sg->normal;
      Slope slope{k};
      const KtVector n = KiShaderGlobalsEvaluateBump(sg, height, &slope);
      const float a = std::atan(k);
      // The height k * x lifts the plane to (x, y, kx), whose normal is (-k, 0, 1) normalized. For
      // k = 1 that is (-0.707, 0, 0.707).
      ExpectNear(n, {-std::sin(a), 0, std::cos(a)}, 2e-3f, "bumped normal");
      ExpectNear(sg->normal, before, 0, "the context is not changed");
      if (height == HeightOfU) {
        // Three samples suffice for a height at the point and one step along each surface
        // direction. The data callback does not count its calls.
        EXPECT_EQ(slope.calls, 3);
      }
    }
  }
}

TEST_F(BumpTest, DerivativesAgainstTheNormalStillBumpOnItsSide) {
  HandMesh m;
  // Mirrored uvs: dP/du x dP/dv points down while the normal points up.
  m.Positions({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  m.Uniform(4, {0, 1, 2, 3});
  // These uvs make u = 1 - x, so dP/du is (-1, 0, 0), dP/dv is (0, 1, 0), and their cross product
  // is (0, 0, -1).
  m.UVs({{1, 0}, {0, 0}, {0, 1}, {1, 1}}, {0, 1, 2, 3});
  KtShaderGlobals* sg = Shade(Node(m), 0, 0.25f, 0.25f, {0.5f, 0.25f, 5}, {0, 0, -1}, 5);
  Slope slope{1};
  const KtVector n = KiShaderGlobalsEvaluateBump(sg, HeightOfU, &slope);
  // The bumped normal must stay on the side of the original normal instead of following the
  // downward cross product.
  EXPECT_GT(n.z, 0.5f);
  // u grows toward -x here, so the surface rises toward -x.
  ExpectNear(n, {std::sqrt(0.5f), 0, std::sqrt(0.5f)}, 2e-3f, "bumped normal");
}

TEST_F(BumpTest, AContextWithoutSurfaceOrHitDataBumpsInTheLocalFrame) {
  KtShaderGlobals* sg = KiShaderGlobals();
  sg->normal = {0, 0, 1};
  sg->point = {3, 4, 5};
  float h = 0.75f;
  ExpectNear(KiShaderGlobalsEvaluateBump(sg, ConstantHeight, &h), {0, 0, 1}, 1e-5f, "a constant height");
  Slope slope{1};
  const KtVector n = KiShaderGlobalsEvaluateBump(sg, HeightOfU, &slope);
  // With u the same at each sample the differences vanish, but the callback still runs three
  // times, unlike under ignore_bump below.
  ExpectNear(n, {0, 0, 1}, 1e-5f, "u does not move without surface coordinates");
  EXPECT_EQ(slope.calls, 3);
  g_options->ignore_bump = true;
  // Cleared so that the zero checked afterwards proves the callback was not run at all.
  slope.calls = 0;
  ExpectNear(KiShaderGlobalsEvaluateBump(sg, HeightOfU, &slope), {0, 0, 1}, 0, "ignore_bump");
  EXPECT_EQ(slope.calls, 0);
  KiShaderGlobalsDestroy(sg);
}

TEST_F(BumpTest, ADerivativeAlongTheNormalGivesNoBump) {
  KtShaderGlobals* sg = Context();
  sg->normal = {0, 0, 1};
  // Parallel to the normal, so this derivative gives no direction within the surface to step
  // along.
  sg->dp_du = {0, 0, 1};
  sg->dp_dv = {0, 1, 0};
  Slope slope{1};
  ExpectNear(EvaluateBump(sg, HeightOfU, nullptr, &slope, false, false), {0, 0, 1}, 0, "no bump");
  // The bad derivative is noticed before any height is evaluated.
  EXPECT_EQ(slope.calls, 0);
}

TEST(LocalFrameTest, ThePolarFrameIsOrthonormalWithAHorizontalFirstVector) {
  const struct {
    KtVector n, u, v;
  } kKnown[] = {
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}},
      {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
  };
  // In these cases v is the cross product of n and u. At both poles, where the azimuth is
  // undefined, u falls back to the x axis.
  for (const auto& k : kKnown) {
    KtVector u, v;
    KiBuildLocalFramePolar(&u, &v, &k.n);
    ExpectNear(u, k.u, 2e-4f, "u");
    ExpectNear(v, k.v, 2e-4f, "v");
  }
  for (const KtVector n :
       {Normalize(KtVector{1, 2, 3}), Normalize(KtVector{-3, 0.5f, -1}), KtVector{0, -1, 0}}) {
    KtVector u, v;
    KiBuildLocalFramePolar(&u, &v, &n);
    // Exact, unlike the checks below: the first vector has no z component by construction, not as
    // a result of rounding.
    EXPECT_EQ(u.z, 0);
    // Within what the fast sine resolves.
    EXPECT_NEAR(Dot(u, u), 1, 3e-3f);
    EXPECT_NEAR(Dot(u, n), 0, 3e-3f);
    EXPECT_NEAR(Dot(v, n), 0, 3e-3f);
    EXPECT_NEAR(Dot(u, v), 0, 3e-3f);
  }
}

class UVSetTest : public HandMeshTest {};

TEST_F(UVSetTest, ASetIsReadAtTheCornersOfTheHitTriangleInEveryCategory) {
  HandMesh m;
  UnitSquare(&m);
  // Points the square's single face at element 0 of per-face data, so both of its triangles read
  // the same value.
  m.mesh.uniform_idxs = m.Packed({0});
  KtNode* node = Node(m);
  ASSERT_TRUE(KiNodeDeclare(node, "flat", "constant POINT2"));
  KiNodeSetPnt2(node, "flat", 0.5f, 0.25f);
  ASSERT_TRUE(KiNodeDeclare(node, "per_face", "uniform POINT2"));
  const KtPoint2 face[1] = {{3, 4}};
  KiNodeSetArray(node, "per_face", KiArrayConvert(1, 1, KI_TYPE_POINT2, face));
  ASSERT_TRUE(KiNodeDeclare(node, "per_vertex", "varying POINT2"));
  // Twice the mesh's own uvs, so returning the wrong set would show at the second and third
  // corners.
  const KtPoint2 vertex[4] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  KiNodeSetArray(node, "per_vertex", KiArrayConvert(4, 1, KI_TYPE_POINT2, vertex));
  // Triangle 1 has the corners 0, 2, 3.
  KtShaderGlobals* sg = Shade(node, 1, 0.25f, 0.25f, {0.25f, 0.5f, 5}, {0, 0, -1}, 5);
  const struct {
    const char* name;
    KtPoint2 corners[3];
  } kCases[] = {
      {"", {{0, 0}, {1, 1}, {0, 1}}},
      {"flat", {{0.5f, 0.25f}, {0.5f, 0.25f}, {0.5f, 0.25f}}},
      {"per_face", {{3, 4}, {3, 4}, {3, 4}}},
      {"per_vertex", {{0, 0}, {2, 2}, {0, 2}}},
  };
  for (const auto& c : kCases) {
    KtPoint2 uv[3];
    // The empty name selects the mesh's own uvs. Corners follow the triangle's vertex order:
    // vertices 0, 2, 3 give (0, 0), (1, 1), (0, 1).
    ASSERT_TRUE(ShaderGlobalsGetUVSet(sg, KtString(c.name), uv)) << c.name;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(uv[i].x, c.corners[i].x, 2e-5f) << c.name << " corner " << i;
      EXPECT_NEAR(uv[i].y, c.corners[i].y, 2e-5f) << c.name << " corner " << i;
    }
  }
  KtPoint2 uv[3];
  EXPECT_FALSE(ShaderGlobalsGetUVSet(sg, KtString("missing"), uv));
  ASSERT_TRUE(KiNodeDeclare(node, "count", "constant FLOAT"));
  // The parameter exists, so this failure comes from its type and not from its name.
  EXPECT_FALSE(ShaderGlobalsGetUVSet(sg, KtString("count"), uv)) << "not a POINT2";
}

TEST_F(UVSetTest, AContextOffAMeshHasNoUvSets) {
  KtShaderGlobals* sg = Context();
  KtPoint2 uv[3];
  EXPECT_FALSE(ShaderGlobalsGetUVSet(sg, KtString(""), uv));
  // A null context is answered with false, like a context without a mesh.
  EXPECT_FALSE(ShaderGlobalsGetUVSet(nullptr, KtString("uv"), uv));
}

}  // namespace
}  // namespace kivrel::testing
