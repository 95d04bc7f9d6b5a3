// The surface at a mesh hit: normals, surface coordinates and their derivatives, user data
// through the triangle's interpolation record, and the queries shaders make of the triangle.
#include <cmath>

#include "ki/user_data.h"
#include "mesh/hand_mesh.h"

namespace kivrel::testing {
namespace {

// Each component is compared on its own. A tolerance of 0 asks for equal values, though 0 and -0
// still count as equal.
void ExpectNear(const KtVector& v, const KtVector& e, float tol, const char* what) {
  EXPECT_NEAR(v.x, e.x, tol) << what;
  EXPECT_NEAR(v.y, e.y, tol) << what;
  EXPECT_NEAR(v.z, e.z, tol) << what;
}

// One quad of w x h in the plane z = 0, corner 0 at the origin, with unit uvs.
void Rectangle(HandMesh* m, float w, float h) {
  // The corners run counter-clockwise seen from +z. As u goes from 0 to 1 over w and v over h,
  // dP/du is (w, 0, 0) and dP/dv is (0, h, 0).
  m->Positions({{0, 0, 0}, {w, 0, 0}, {w, h, 0}, {0, h, 0}});
  m->Uniform(4, {0, 1, 2, 3});
  m->UVs({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 1, 2, 3});
}

// The hit coordinates of a point of the rectangle: triangle 0 is (0, 1, 2), triangle 1 (0, 2, 3).
struct RectHit {
  uint32_t prim;
  float u, v;
};
RectHit RectangleHit(float x, float y, float w, float h) {
  // In triangle 0, s = u + v and t = v; in triangle 1, s = u and t = u + v. For (0.1, 2.5) in a 2
  // x 3 rectangle, s = 0.05 and t = 0.833, which gives triangle 1 with u = 0.05 and v = 0.783. A
  // point on the diagonal goes to triangle 0 with u = 0.
  const float s = x / w, t = y / h;
  return s >= t ? RectHit{0, s - t, t} : RectHit{1, s, t - s};
}

class HitShadingTest : public HandMeshTest {
 protected:
  KtShaderGlobals* ShadeFromAbove(KtNode* node, float x, float y, float w, float h) {
    const RectHit hit = RectangleHit(x, y, w, h);
    // The ray starts at height 5 and runs straight down, so t must be 5 for the hit to lie in the
    // plane z = 0.
    return Shade(node, hit.prim, hit.u, hit.v, {x, y, 5}, {0, 0, -1}, 5);
  }
};

TEST_F(HitShadingTest, ARectangleHasItsUvsNormalAndDerivativesAtEveryPoint) {
  HandMesh m;
  Rectangle(&m, 2, 3);
  KtNode* node = Node(m);
  // In order: a point in triangle 0, two in triangle 1, one on the diagonal and corner 1 itself.
  const KtPoint2 points[] = {{0.5f, 0.25f}, {1.9f, 2.9f}, {0.1f, 2.5f}, {1, 1.5f}, {2, 0}};
  for (bool ccw : {true, false}) {
    g_options->CCW_points = ccw;
    for (const KtPoint2& p : points) {
      KtShaderGlobals* sg = ShadeFromAbove(node, p.x, p.y, 2, 3);
      // The hand mesh packs each uv pair into one 32-bit word, so u and v come back slightly
      // rounded; the tolerance is about 3e-5.
      EXPECT_NEAR(sg->u, p.x / 2, 2.0 / 65535) << p.x << " " << p.y;
      EXPECT_NEAR(sg->v, p.y / 3, 2.0 / 65535) << p.x << " " << p.y;
      ExpectNear(sg->point, {p.x, p.y, 0}, 1e-6f, "point");
      ExpectNear(sg->dp_du, {2, 0, 0}, 1e-3f, "dPdu");
      ExpectNear(sg->dp_dv, {0, 3, 0}, 1e-3f, "dPdv");
      // The winding option alone turns the geometric normal over; the positions and their
      // derivatives above are expected to be the same for both settings.
      ExpectNear(sg->geo_normal, {0, 0, ccw ? 1.0f : -1.0f}, 0, "Ng");
      ExpectNear(sg->normal, sg->geo_normal, 0, "N of a mesh without normals");
      // A screen step moves the point by 0.01 along x, or along y.
      EXPECT_NEAR(sg->du_dx, 0.005f, 1e-6f);
      // v covers its unit range over a height of 3, so a step of 0.01 along y changes it by 0.01 /
      // 3.
      EXPECT_NEAR(sg->dv_dy, 0.01f / 3, 1e-6f);
      EXPECT_NEAR(sg->du_dy, 0, 1e-6f);
      EXPECT_NEAR(sg->dv_dx, 0, 1e-6f);
      ExpectNear(sg->dn_dx, {0, 0, 0}, 0, "dNdx without normals");
    }
  }
}

TEST_F(HitShadingTest, WithoutUvsEverythingOfTheSurfaceCoordinatesIsZero) {
  HandMesh m;
  m.Positions({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}});
  m.Uniform(3, {0, 1, 2});
  // The weights 0.25 and 0.25 of the corners (2, 0, 0) and (0, 3, 0) put the hit at (0.5, 0.75,
  // 0), right below the ray's origin.
  KtShaderGlobals* sg = Shade(Node(m), 0, 0.25f, 0.25f, {0.5f, 0.75f, 5}, {0, 0, -1}, 5);
  EXPECT_EQ(sg->u, 0);
  EXPECT_EQ(sg->v, 0);
  ExpectNear(sg->dp_du, {0, 0, 0}, 0, "dPdu");
  ExpectNear(sg->dp_dv, {0, 0, 0}, 0, "dPdv");
  EXPECT_EQ(sg->du_dx, 0);
  EXPECT_EQ(sg->dv_dy, 0);
  KtPoint2 uv[3];
  EXPECT_FALSE(KiShaderGlobalsGetVertexUVs(sg, uv));
}

// A triangle whose corner normals lean apart along x.
void LeaningTriangle(HandMesh* m) {
  m->Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  m->Uniform(3, {0, 1, 2});
  // With s = sqrt(0.5) the two leaning normals have unit length and stand 45 degrees from the z
  // axis.
  const float s = std::sqrt(0.5f);
  m->Normals({{-s, 0, s}, {s, 0, s}, {0, 0, 1}}, {0, 1, 2});
}

TEST_F(HitShadingTest, SmoothNormalsBlendTheCornersAndTheirScreenChangeTurnsOnTheBack) {
  HandMesh m;
  LeaningTriangle(&m);
  KtNode* node = Node(m);
  KtShaderGlobals* front = Shade(node, 0, 0.5f, 0.25f, {0.5f, 0.25f, 5}, {0, 0, -1}, 5);
  const float s = std::sqrt(0.5f);
  // The corner weights are 1 - u - v = 0.25, u = 0.5 and v = 0.25, so the blend is about (0.177,
  // 0, 0.780) and needs normalising.
  const KtVector blend = {0.25f * -s + 0.5f * s, 0, 0.25f * s + 0.5f * s + 0.25f};
  ExpectNear(front->normal, Normalize(blend), 1e-4f, "N");
  // d(blend)/dx: the weight of corner 1 grows by 0.01 a step, that of corner 0 shrinks by it.
  const KtVector dndx = {0.01f * (s + s), 0, 0.01f * (s - s)};
  // The expected change is that of the blend before normalising, about (0.0141, 0, 0). Dividing by
  // the blend's length of 0.8 would miss it by far more than the tolerance.
  ExpectNear(front->dn_dx, dndx, 1e-4f, "dNdx");
  // Copy the value now: the next Shade call destroys the context that front points to.
  const KtVector front_dndx = front->dn_dx;
  KtShaderGlobals* back = Shade(node, 0, 0.5f, 0.25f, {0.5f, 0.25f, -5}, {0, 0, 1}, 5);
  ExpectNear(back->dn_dx, -front_dndx, 1e-6f, "dNdx seen from the back");

  KtVector n[3];
  // The corner normals are expected as they were given, not turned towards the viewer, although
  // this hit is on the back.
  ASSERT_TRUE(KiShaderGlobalsGetVertexNormals(back, -1, n));
  ExpectNear(n[0], {-s, 0, s}, 1e-4f, "corner 0");
  ExpectNear(n[2], {0, 0, 1}, 1e-4f, "corner 2");
}

TEST_F(HitShadingTest, CornerNormalsThatCancelGiveTheGeometricNormal) {
  HandMesh m;
  m.Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  m.Uniform(3, {0, 1, 2});
  // Corners 1 and 2 share normal 1. At u = 0.5, v = 0 the blend is 0.5 * (1, 0, 0) + 0.5 * (-1, 0,
  // 0) = 0, which has no direction to normalise.
  m.Normals({{1, 0, 0}, {-1, 0, 0}}, {0, 1, 1});
  KtShaderGlobals* sg = Shade(Node(m), 0, 0.5f, 0, {0.5f, 0, 5}, {0, 0, -1}, 5);
  ExpectNear(sg->normal, {0, 0, 1}, 0, "N");
}

TEST_F(HitShadingTest, VaryingDataFollowsThePointAndUniformDataTheFace) {
  HandMesh m;
  Rectangle(&m, 2, 3);
  m.mesh.uniform_idxs = m.Packed({0});
  KtNode* node = Node(m);
  ASSERT_TRUE(KiNodeDeclare(node, "xs", "varying FLOAT"));
  // Each corner's value is its own x coordinate, so the interpolated value must equal the point's
  // x, and its screen derivatives those of the point.
  KiNodeSetArray(node, "xs", KiArray(4, 1, KI_TYPE_FLOAT, 0.0, 2.0, 2.0, 0.0));
  ASSERT_TRUE(KiNodeDeclare(node, "face", "uniform FLOAT"));
  KiNodeSetArray(node, "face", KiArray(1, 1, KI_TYPE_FLOAT, 7.0));
  for (const KtPoint2 p : {KtPoint2{0.5f, 0.25f}, KtPoint2{0.3f, 2.2f}, KtPoint2{1.75f, 1.5f}}) {
    KtShaderGlobals* sg = ShadeFromAbove(node, p.x, p.y, 2, 3);
    float x = -1, dx = -1, dy = -1;
    ASSERT_TRUE(KiUserGetFltFunc("xs", sg, &x));
    EXPECT_NEAR(x, sg->point.x, 1e-5f);
    ASSERT_TRUE(KiUserGetDxyDerivativesFltFunc("xs", sg, &dx, &dy));
    EXPECT_NEAR(dx, sg->dp_dx.x, 1e-6f);
    EXPECT_NEAR(dy, sg->dp_dy.x, 1e-6f);
    // The derivatives start at -1 so that a call which succeeds without writing them cannot pass
    // for the expected 0.
    float face = 0, fdx = -1, fdy = -1;
    ASSERT_TRUE(KiUserGetFltFunc("face", sg, &face));
    EXPECT_EQ(face, 7);
    ASSERT_TRUE(KiUserGetDxyDerivativesFltFunc("face", sg, &fdx, &fdy));
    EXPECT_EQ(fdx, 0);
    EXPECT_EQ(fdy, 0);
  }
}

// A subdivided mesh carries its derivatives per corner and key: they blend over the corners
// with the hit's weights and between the keys around the time.
TEST_F(HitShadingTest, PerCornerDerivativesBlendOverCornersAndKeys) {
  HandMesh m;
  // Both keys hold the same positions, so any change with time can come only from the per-corner
  // arrays.
  m.Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 2);
  m.Uniform(3, {0, 1, 2});
  // Corner c, key k: dP/du = (c + 1, 10 k, 0), dP/dv = (0, 0, c + 1).
  std::vector<KtVector> du, dv;
  // The keys of one corner lie side by side: corner c, key k is entry 2c + k, so entry 3 is (2,
  // 10, 0).
  for (float c = 0; c < 3; ++c)
    for (float k = 0; k < 2; ++k) {
      du.push_back({c + 1, 10 * k, 0});
      dv.push_back({0, 0, c + 1});
    }
  m.mesh.corner_dpdu = du.data();
  m.mesh.corner_dpdv = dv.data();
  HitEntry hit{};
  hit.u = 0.5f;
  hit.v = 0.25f;
  KtVector dpdu, dpdv, ref_u, ref_v;
  PolyMeshSurfaceDerivatives(0.25f, &m.mesh, &hit, &dpdu, &dpdv, &ref_u, &ref_v);
  // Weights 0.25, 0.5, 0.25 of the three corners; a quarter of the way to key 1.
  ExpectNear(dpdu, {2, 2.5f, 0}, 1e-6f, "dPdu");
  ExpectNear(dpdv, {0, 0, 2}, 1e-6f, "dPdv");
  ExpectNear(ref_u, dpdu, 0, "a mesh without reference positions copies them");
  // The vectors own these arrays and are destroyed before the mesh, so the mesh must not keep
  // pointers to them.
  m.mesh.corner_dpdu = m.mesh.corner_dpdv = nullptr;
}

// Reference positions give their own derivatives from the same uvs.
TEST_F(HitShadingTest, ReferencePositionsHaveDerivativesOfTheirOwn) {
  HandMesh m;
  Rectangle(&m, 2, 3);
  // The reference shape is 4 x 1 where the mesh is 2 x 3, so derivatives taken from the wrong
  // positions show at once.
  std::vector<KtPoint> ref = {{0, 0, 0}, {4, 0, 0}, {4, 1, 0}, {0, 1, 0}};
  m.mesh.ref_vlist = ref.data();
  HitEntry hit{};
  hit.u = 0.25f;
  hit.v = 0.25f;
  KtVector dpdu, dpdv, ref_u, ref_v;
  PolyMeshSurfaceDerivatives(0, &m.mesh, &hit, &dpdu, &dpdv, &ref_u, &ref_v);
  ExpectNear(dpdu, {2, 0, 0}, 1e-3f, "dPdu");
  ExpectNear(ref_u, {4, 0, 0}, 1e-3f, "reference dPdu");
  ExpectNear(ref_v, {0, 1, 0}, 1e-3f, "reference dPdv");
}

TEST_F(HitShadingTest, ANodeWithoutUserDataGetsNoInterpolationRecord) {
  HandMesh m;
  Rectangle(&m, 1, 1);
  // Nothing was declared on this node, so there is no data to interpolate and the result is null.
  EXPECT_EQ(PolyMeshUserDataContext(Node(m), 0, Record().sample_pool, 0.25f, 0.25f), nullptr);
}

TEST_F(HitShadingTest, APointOnATriangleHasItsBarycentricCoordinates) {
  HandMesh m;
  m.Positions({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});  // faces along (1, 1, 1): any plane would do
  m.Uniform(3, {0, 1, 2});
  MeshTriangle c;
  ASSERT_TRUE(LoadMeshTriangle(&m.mesh, 0, &c));
  // With the corners at the unit points of the axes, a point's coordinates are its weights: u is
  // its y and v is its z.
  const struct {
    double p[3];
    float u, v;
  } kCases[] = {
      {{1, 0, 0}, 0, 0},
      {{0, 1, 0}, 1, 0},
      {{0, 0, 1}, 0, 1},
      {{0.2, 0.3, 0.5}, 0.3f, 0.5f},
  };
  for (const auto& k : kCases) {
    float u = -1, v = -1;
    PolyMeshTrianglePoint(0, nullptr, &c, false, k.p, &u, &v);
    EXPECT_NEAR(u, k.u, 1e-6f);
    EXPECT_NEAR(v, k.v, 1e-6f);
  }
  // Through a matrix: the triangle moved by (0, 0, 3) holds the point moved with it.
  KtMatrix up;
  const KtVector t = {0, 0, 3};
  KiM4Translation(up, &t);
  // This is the last case's point (0.2, 0.3, 0.5) moved up by 3, so the weights stay 0.3 and 0.5.
  const double p[3] = {0.2, 0.3, 3.5};
  float u = -1, v = -1;
  PolyMeshTrianglePoint(0, &up, &c, false, p, &u, &v);
  EXPECT_NEAR(u, 0.3f, 1e-6f);
  EXPECT_NEAR(v, 0.5f, 1e-6f);
}

// Faces triangle, quad, hexagon, quad as preparation numbers them: the two quads first
// (triangles 0-3), the triangle (4), the hexagon's fan (5-8).
void MixedFaces(HandMesh* m) {
  std::vector<KtPoint> p;
  for (int i = 0; i < 17; ++i) p.push_back({float(i), float(i * i), 0});
  m->Positions(p);
  std::vector<uint32_t> vidxs;
  // Corner i refers to vertex 16 - i, so code that takes a corner number for a vertex number reads
  // a wrong position.
  for (uint32_t i = 0; i < 17; ++i) vidxs.push_back(16 - i);
  PolyMesh& pm = m->mesh;
  pm.vidxs = m->Packed(vidxs);
  pm.face_size = 0;
  pm.num_polygons = 4;
  pm.num_quads = 2;
  // Two quads give 4 triangles, the triangle 1 and the hexagon 4, which is 9 in all.
  pm.num_triangles = 9;
  pm.first_tri_triangle = 4;
  pm.first_ngon_triangle = 5;
  // There is one entry for each of the hexagon's four triangles. Its corners start at 11, after 2
  // * 4 quad corners and 3 of the triangle, and it is face 3.
  pm.ngon_tri_base = m->Packed({11, 11, 11, 11});
  pm.ngon_tri_face = m->Packed({3, 3, 3, 3});
  m->table = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5};
  pm.tri_corners = m->table.data();
  pm.tri_corners_mode = 3;
  pm.prep_state = kMeshTriangulated;
}

TEST_F(HitShadingTest, ThePolygonOfEachTriangleHasItsCornerCount) {
  HandMesh m;
  MixedFaces(&m);
  KtNode* node = Node(m);
  const uint32_t kCorners[] = {4, 4, 4, 4, 3, 6, 6, 6, 6};
  for (uint32_t t = 0; t < 9; ++t) {
    // Shade fills in the hit directly and traces nothing, so this ray need not meet the triangle.
    KtShaderGlobals* sg = Shade(node, t, 0.25f, 0.25f, {0, 0, 5}, {0, 0, -1}, 5);
    EXPECT_EQ(KiShaderGlobalsGetPolygon(sg, -1, nullptr), kCorners[t]) << "triangle " << t;
  }
  KtShaderGlobals* sg = Shade(node, 7, 0.25f, 0.25f, {0, 0, 5}, {0, 0, -1}, 5);
  KtPoint corners[6];
  ASSERT_EQ(KiShaderGlobalsGetPolygon(sg, -1, corners), 6u);
  for (uint32_t k = 0; k < 6; ++k) {
    // Corner 11 + k holds vertex 5 - k, so the hexagon reads vertices 5 down to 0.
    const float v = float(16 - (11 + k));
    ExpectNear(corners[k], {v, v * v, 0}, 0, "hexagon corner");
  }
}

TEST_F(HitShadingTest, AQueryForAKeyTheMeshDoesNotHaveFindsNothing) {
  HandMesh m;
  m.Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 2}, {1, 0, 2}, {0, 1, 2}}, 2);
  m.Uniform(3, {0, 1, 2});
  KtShaderGlobals* sg = Shade(Node(m), 0, 0.25f, 0.25f, {0.25f, 0.25f, 5}, {0, 0, -1}, 5);
  KtPoint p[3];
  KtPoint corners[3];
  // The mesh has keys 0 and 1. The list leaves out -1, which the polygon queries above use as a
  // valid request.
  for (int32_t key : {2, 3, -2, -100}) {
    EXPECT_FALSE(KiShaderGlobalsGetTriangle(sg, key, p)) << key;
    EXPECT_EQ(KiShaderGlobalsGetPolygon(sg, key, corners), 0u) << key;
  }
  ASSERT_TRUE(KiShaderGlobalsGetTriangle(sg, 1, p));
  ExpectNear(p[2], {0, 1, 2}, 0, "key 1");
  ASSERT_EQ(KiShaderGlobalsGetPolygon(sg, 1, corners), 3u);
  ExpectNear(corners[1], {1, 0, 2}, 0, "corner of key 1");

  HandMesh one;
  one.Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  one.Uniform(3, {0, 1, 2});
  sg = Shade(Node(one), 0, 0.25f, 0.25f, {0.25f, 0.25f, 5}, {0, 0, -1}, 5);
  ASSERT_TRUE(KiShaderGlobalsGetTriangle(sg, 7, p)) << "a mesh of one key ignores the key";
  ExpectNear(p[1], {1, 0, 0}, 0, "key 0");
}

}  // namespace
}  // namespace kivrel::testing
