// Hit shading of polymesh nodes as a render prepares them, reached through probe rays: smoothed
// normals, surface coordinates, polygons, user data, bump mapping and the edge length.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ki.h"
#include "trace/shading_point.h"

namespace kivrel::testing {
namespace {

KtArray* UInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}
KtArray* Points(const std::vector<KtPoint>& p) {
  return KiArrayConvert(uint32_t(p.size()), 1, KI_TYPE_POINT, p.data());
}

// Uses EXPECT rather than ASSERT, so one wrong component still lets the other two report. The
// label is what tells apart failures raised from inside a loop.
void ExpectNear(const KtVector& v, const KtVector& e, float tol, const char* what) {
  EXPECT_NEAR(v.x, e.x, tol) << what;
  EXPECT_NEAR(v.y, e.y, tol) << what;
  EXPECT_NEAR(v.z, e.z, tol) << what;
}

// Holds one render session per test. sg_ is the context that rays are made from, hit_ the one that
// the latest probe filled; the fixture owns both.
class MeshShadingRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session has to be open before any context or node is made, so sg_ comes last here.
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
  }
  void TearDown() override {
    // Contexts go before KiEnd closes the session they were made in. hit_ is still null if the
    // test never probed.
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
  }
  // nsides gives the corner count of each face, and vidxs lists the corners face after face, so
  // its length must equal the sum of nsides: {4, 3} needs seven indices. The node is returned so
  // that a test can add uvs or user data before it renders.
  static KtNode* Mesh(const std::vector<uint32_t>& nsides, const std::vector<uint32_t>& vidxs,
                      const std::vector<KtPoint>& vlist) {
    KtNode* n = KiNode("polymesh");
    KiNodeSetArray(n, "nsides", UInts(nsides));
    KiNodeSetArray(n, "vidxs", UInts(vidxs));
    KiNodeSetArray(n, "vlist", Points(vlist));
    return n;
  }
  // A context that comes with hit data keeps it, and with it the user-data record of the hit.
  KtShaderGlobals* Probe(KtPoint origin, KtVector dir, bool hit_data = false) {
    // Each probe replaces the previous context, so a pointer returned earlier dangles after the
    // next Probe or Restart. Read everything needed from one hit before probing again.
    KiShaderGlobalsDestroy(hit_);
    hit_ = KiShaderGlobals();
    // Has to happen before the trace, since the probe is what fills the hit in.
    if (hit_data) ShaderGlobalsEnsureHitData(hit_);
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    // On a miss the caller gets null, but hit_ keeps the context and the next probe or TearDown
    // still frees it.
    return KiTraceProbe(&ray, hit_) ? hit_ : nullptr;
  }
  // Closes the session and opens a fresh one within the same test. Nodes made before this must be
  // built again, and options set again.
  void Restart() {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    // Without this reset the next Probe would destroy the same context a second time; sg_ needs
    // none because it is reassigned below.
    hit_ = nullptr;
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
  }
  // From above the plane z = 0, straight down.
  KtShaderGlobals* ProbeDown(float x, float y, bool hit_data = false) {
    return Probe({x, y, 5}, {0, 0, -1}, hit_data);
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

// The cube [-1, 1]^3 as six quads, each counter-clockwise seen from outside.
KtNode* SmoothCube() {
  std::vector<KtPoint> p;
  // The bits of the index choose the signs: bit 0 for x, bit 1 for y, bit 2 for z. Vertex 5
  // (binary 101) is therefore (1, -1, 1).
  for (int i = 0; i < 8; ++i) p.push_back({i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f});
  KtNode* cube = KiNode("polymesh");
  KiNodeSetArray(cube, "nsides", UInts({4, 4, 4, 4, 4, 4}));
  KiNodeSetArray(cube, "vidxs",
                 UInts({0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5}));
  KiNodeSetArray(cube, "vlist", Points(p));
  KiNodeSetBool(cube, "smoothing", true);
  return cube;
}

TEST_F(MeshShadingRenderTest, ASmoothedCubeHasDiagonalCornerNormalsTurnedByTheWinding) {
  const KtVector kDirs[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (bool ccw : {true, false}) {
    if (!ccw) Restart();  // normals are made once, at the first render of a session
    SmoothCube();
    KiNodeSetBool(KiUniverseGetOptions(), "CCW_points", ccw);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // A corner of this cube has length sqrt(3), so scaling by s gives a unit diagonal. With
    // CCW_points on, corner (1, -1, 1) expects about (0.577, -0.577, 0.577); off, the same vector
    // negated.
    const float s = (ccw ? 1.0f : -1.0f) / std::sqrt(3.0f);
    for (const KtVector& d : kDirs) {
      // Starts outside the cube and looks along d at the face on the near side. The three offsets
      // differ, so the ray meets no face on a diagonal, where the choice of triangle would be
      // ambiguous: for d = (1, 0, 0) it starts at (-4.8, 0.3, 0.1) and hits x = -1.
      KtShaderGlobals* hit = Probe({-5 * d.x + 0.2f, -5 * d.y + 0.3f, -5 * d.z + 0.1f}, d);
      ASSERT_NE(hit, nullptr);
      KtPoint p[3];
      KtVector n[3];
      ASSERT_TRUE(KiShaderGlobalsGetTriangle(hit, -1, p));
      ASSERT_TRUE(KiShaderGlobalsGetVertexNormals(hit, -1, n));
      // Positions and normals are asked for with the same index, so entry i of both belongs to the
      // same corner.
      for (int i = 0; i < 3; ++i)
        ExpectNear(n[i], {s * p[i].x, s * p[i].y, s * p[i].z}, 1e-3f, "corner normal");
    }
  }
}

TEST_F(MeshShadingRenderTest, ARectangleWithUnitUvsHasExactCoordinatesAndDerivatives) {
  KtNode* quad = Mesh({4}, {0, 1, 2, 3}, {{0, 0, 0}, {2, 0, 0}, {2, 3, 0}, {0, 3, 0}});
  const KtPoint2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  KiNodeSetArray(quad, "uvlist", KiArrayConvert(4, 1, KI_TYPE_POINT2, uv));
  KiNodeSetArray(quad, "uvidxs", UInts({0, 1, 2, 3}));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  for (const KtPoint2 at :
       {KtPoint2{0.5f, 0.25f}, KtPoint2{1.9f, 2.9f}, KtPoint2{0.1f, 2.5f}, KtPoint2{1.3f, 1.5f}}) {
    KtShaderGlobals* hit = ProbeDown(at.x, at.y);
    ASSERT_NE(hit, nullptr);
    EXPECT_NEAR(hit->u, at.x / 2, 2.0 / 65535);
    EXPECT_NEAR(hit->v, at.y / 3, 2.0 / 65535);
    // u goes from 0 to 1 across a width of 2, so a unit of u moves the point by 2; likewise 3 for
    // v along the height.
    EXPECT_NEAR(std::sqrt(KiV3Dot(hit->dp_du, hit->dp_du)), 2, 1e-3f);
    EXPECT_NEAR(std::sqrt(KiV3Dot(hit->dp_dv, hit->dp_dv)), 3, 1e-3f);
  }
}

TEST_F(MeshShadingRenderTest, EachFaceAnswersWithItsOwnCornerCount) {
  // Side by side along x: a triangle, a quad, a hexagon, a quad.
  const std::vector<KtPoint> p = {
      {0, 0, 0}, {1, 0, 0}, {0, 1, 0},                                               // triangle
      {2, 0, 0}, {3, 0, 0}, {3, 1, 0},       {2, 1, 0},                              // quad
      {4, 0, 0}, {5, 0, 0}, {5.5f, 0.5f, 0}, {5, 1, 0}, {4, 1, 0}, {3.5f, 0.5f, 0},  // hexagon
      {6, 0, 0}, {7, 0, 0}, {7, 1, 0},       {6, 1, 0},                              // quad
  };
  std::vector<uint32_t> vidxs(p.size());
  // No vertex is shared between faces, so the index list simply counts up.
  for (uint32_t i = 0; i < vidxs.size(); ++i) vidxs[i] = i;
  Mesh({3, 4, 6, 4}, vidxs, p);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  const struct {
    float x;
    uint32_t corners;
  } kFaces[] = {{0.25f, 3}, {2.5f, 4}, {4.5f, 6}, {6.5f, 4}};
  for (const auto& f : kFaces) {
    KtShaderGlobals* hit = ProbeDown(f.x, 0.3f);
    ASSERT_NE(hit, nullptr) << f.x;
    // With a null buffer the call yields just the count, which then sizes the buffer for the
    // second call.
    EXPECT_EQ(KiShaderGlobalsGetPolygon(hit, -1, nullptr), f.corners) << f.x;
    std::vector<KtPoint> corners(f.corners);
    ASSERT_EQ(KiShaderGlobalsGetPolygon(hit, -1, corners.data()), f.corners);
    // The hexagon reaches 1.0 from its probe at x = 4.5, the widest case. Every other face has at
    // least one corner beyond 1.6, so a neighbour's corners would fail.
    for (const KtPoint& c : corners) EXPECT_NEAR(c.x, f.x, 1.6f) << "a corner of the face hit";
  }
}

TEST_F(MeshShadingRenderTest, VaryingDataReadsAsThePointAndUniformDataAsTheFace) {
  KtNode* mesh =
      Mesh({4, 3}, {0, 1, 2, 3, 1, 4, 2}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0.5f, 0}});
  ASSERT_TRUE(KiNodeDeclare(mesh, "xs", "varying FLOAT"));
  // One value per vertex, equal to that vertex's x, so correct interpolation must reproduce the x
  // of the hit point on both faces.
  KiNodeSetArray(mesh, "xs", KiArray(5, 1, KI_TYPE_FLOAT, 0.0, 1.0, 1.0, 0.0, 2.0));
  ASSERT_TRUE(KiNodeDeclare(mesh, "face", "uniform FLOAT"));
  KiNodeSetArray(mesh, "face", KiArray(2, 1, KI_TYPE_FLOAT, 10.0, 20.0));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  const struct {
    float x, y, face;
  } kPoints[] = {{0.3f, 0.6f, 10}, {0.8f, 0.1f, 10}, {1.5f, 0.5f, 20}, {1.2f, 0.55f, 20}};
  for (const auto& at : kPoints) {
    // User data is read from this hit, so the context is asked to carry hit data.
    KtShaderGlobals* hit = ProbeDown(at.x, at.y, true);
    ASSERT_NE(hit, nullptr);
    // None of the expected results is -1, so an output left unwritten fails.
    float x = -1, face = -1, dx = -1, dy = -1;
    ASSERT_TRUE(KiUserGetFltFunc("xs", hit, &x));
    EXPECT_NEAR(x, hit->point.x, 1e-5f);
    ASSERT_TRUE(KiUserGetFltFunc("face", hit, &face));
    EXPECT_EQ(face, at.face);
    // A uniform value is constant over its face, hence exact zeros.
    ASSERT_TRUE(KiUserGetDxyDerivativesFltFunc("face", hit, &dx, &dy));
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
  }
}

// Bump height k * u, with the slope k passed through the data pointer.
float SlopeOfU(KtShaderGlobals* sg, void* data) { return *static_cast<float*>(data) * sg->u; }

TEST_F(MeshShadingRenderTest, BumpWithAHeightRisingAlongUTiltsAUnitPlaneByItsArcTangent) {
  KtNode* plane = Mesh({4}, {0, 1, 2, 3}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  const KtPoint2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  KiNodeSetArray(plane, "uvlist", KiArrayConvert(4, 1, KI_TYPE_POINT2, uv));
  KiNodeSetArray(plane, "uvidxs", UInts({0, 1, 2, 3}));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  for (float k : {0.25f, 1.0f, 4.0f}) {
    KtShaderGlobals* hit = ProbeDown(0.4f, 0.7f);
    ASSERT_NE(hit, nullptr);
    const KtVector n = KiShaderGlobalsEvaluateBump(hit, SlopeOfU, &k);
    // On a unit square u equals x, so the height rises by k per unit and the normal becomes (-k,
    // 0, 1) normalised. For k = 1 that is about (-0.707, 0, 0.707), tilted by atan(1) = 0.785 and
    // leaning against the rise.
    EXPECT_NEAR(std::acos(n.z), std::atan(k), 2e-3f) << k;
    EXPECT_LT(n.x, 0) << k;
  }
}

TEST_F(MeshShadingRenderTest, TheEdgeLengthIsInPixelsOfAPerspectiveCamera) {
  // A unit square ten units in front of a 90-degree camera of 100 pixels.
  Mesh({4}, {0, 1, 2, 3}, {{-0.5f, -0.5f, -10}, {0.5f, -0.5f, -10}, {0.5f, 0.5f, -10}, {-0.5f, 0.5f, -10}});
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetFlt(camera, "fov", 90);
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetPtr(options, "camera", camera);
  KiNodeSetInt(options, "xres", 100);
  KiNodeSetInt(options, "yres", 100);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  KtShaderGlobals* hit = Probe({0, 0, 0}, {0, 0, -1});
  ASSERT_NE(hit, nullptr);
  // The angle one pixel covers, in radians: 90 degrees over 100 pixels is about 0.0157.
  const float pixel = 90 * 3.14159265f / 180 / 100;
  // The midpoint of a side, such as (0.5, 0, -10), lies sqrt(100.25) from the camera. A side of
  // length 1 there spans about 0.0999 radians, or 6.36 pixels.
  EXPECT_NEAR(KiShaderGlobalsEdgeLength(hit), 1 / std::sqrt(100.25f) / pixel, 1e-3f);

  KiNodeSetPtr(options, "camera", KiNode("ortho_camera"));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The probe is repeated after the second render, so the length is taken from a context filled
  // under the new camera.
  hit = Probe({0, 0, 0}, {0, 0, -1});
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(KiShaderGlobalsEdgeLength(hit), 1) << "not a perspective camera";
}

}  // namespace
}  // namespace kivrel::testing
