// Subdivided meshes as a render prepares them, probed with rays slightly off the vertices of
// the refined mesh: the smooth cube's known limit points, creases and linear subdivision,
// face-varying and user data on a flat grid, and the meshes that cannot be subdivided.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/log_capture.h"
#include "trace/shading_point.h"

namespace kivrel::testing {
namespace {

// Every array these tests build this way has one key; the element count comes from the vector, so
// the caller need not keep the two in step.
KtArray* UInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}

// The cube with corners +-1, faces counter-clockwise from outside.
const std::vector<KtPoint> kCubePoints = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                          {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
// Four corners a face, laid end to end, so face f owns entries 4f to 4f + 3. Face 5, for instance,
// is 4, 5, 7, 6, the side at z = +1.
const std::vector<uint32_t> kCubeCorners = {0, 4, 6, 2, 1, 3, 7, 5, 0, 1, 5, 4,
                                            2, 6, 7, 3, 0, 2, 3, 1, 4, 5, 7, 6};
// The 12 edges as flat pairs: the first four run along x, the next four along y, the last four
// along z. The ends of a pair differ in a single bit of the vertex index.
const std::vector<uint32_t> kCubeEdges = {0, 1, 2, 3, 4, 5, 6, 7, 0, 2, 1, 3,
                                          4, 6, 5, 7, 0, 4, 1, 5, 2, 6, 3, 7};

// Owns the two shader globals that probing needs. A test builds nodes, renders, then probes; a
// table-driven test calls Restart before building each case, so nodes and hits from an earlier
// case must not be used after it.
class SubdivRenderTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    sg_ = KiShaderGlobals();
  }
  // The globals go before the base class closes what its SetUp opened. hit_ is still null here
  // when a test has not probed.
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    LoggedTest::TearDown();
  }

  // A fresh session for the next case of a table.
  void Restart() {
    TearDown();
    // TearDown destroys the hit but leaves the pointer set; without this reset the next Probe or
    // TearDown would destroy it a second time. sg_ needs no reset because SetUp assigns it.
    hit_ = nullptr;
    SetUp();
  }

  // Fills only the topology, the points and the two subdivision parameters; creases, smoothing and
  // user data are added by the tests before they render. The iteration count is narrowed to a
  // byte, so it must stay below 256.
  static KtNode* Mesh(const std::vector<uint32_t>& nsides, const std::vector<uint32_t>& vidxs,
                      const std::vector<KtPoint>& vlist, const char* type, int iterations) {
    KtNode* n = KiNode("polymesh");
    KiNodeSetArray(n, "nsides", UInts(nsides));
    KiNodeSetArray(n, "vidxs", UInts(vidxs));
    KiNodeSetArray(n, "vlist", KiArrayConvert(uint32_t(vlist.size()), 1, KI_TYPE_POINT, vlist.data()));
    KiNodeSetStr(n, "subdiv_type", type);
    KiNodeSetByte(n, "subdiv_iterations", uint8_t(iterations));
    return n;
  }
  static KtNode* Cube(const char* type, int iterations) {
    return Mesh(std::vector<uint32_t>(6, 4), kCubeCorners, kCubePoints, type, iterations);
  }

  // Each call replaces the previous hit, so the returned pointer is valid only until the next
  // Probe, Restart or TearDown. The fixture keeps ownership. A miss returns null, although hit_
  // still points to the fresh globals.
  KtShaderGlobals* Probe(KtPoint origin, KtVector dir) {
    KiShaderGlobalsDestroy(hit_);
    hit_ = KiShaderGlobals();
    ShaderGlobalsEnsureHitData(hit_);
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    return KiTraceProbe(&ray, hit_) ? hit_ : nullptr;
  }
  // The point where a ray toward `target` from outside along -dir meets the surface.
  KtPoint HitToward(KtPoint target, KtVector dir) {
    // Unit length makes the ray start exactly 5 units before the target, whatever length the
    // caller's direction has. For {-1, -1, -1} and the target (0.5, 0.5, 0.5) the start is near
    // 3.39 on each axis, well outside the cube.
    const float n = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    const KtVector d = {dir.x / n, dir.y / n, dir.z / n};
    // Off the refined vertex, so that the ray meets a face and not an edge.
    const KtPoint from = {target.x - 5 * d.x + 3e-5f, target.y - 5 * d.y + 1e-5f, target.z - 5 * d.z};
    KtShaderGlobals* hit = Probe(from, d);
    // A non-fatal check, because the fatal ASSERT forms cannot be used in a function that returns
    // a value. The far-away point returned after a miss then makes the caller's comparison fail
    // too, without reading through null.
    EXPECT_NE(hit, nullptr);
    return hit ? hit->point : KtPoint{1e9f, 1e9f, 1e9f};
  }
  // Matches only the beginning of a captured line, so whatever follows the prefix, such as the end
  // of a statistics line, may vary between runs.
  static bool Debugged(const std::string& start) {
    for (const LoggedLine& l : CapturedLines())
      if (l.text.rfind(start, 0) == 0) return true;
    return false;
  }

  KtShaderGlobals* sg_ = nullptr;
  // The result of the latest Probe; tests read normals from it after HitToward, which returns only
  // the point.
  KtShaderGlobals* hit_ = nullptr;
};

// The tolerance applies to each axis separately, so the distance between the points may reach
// about 1.7 times tol.
void ExpectNear(const KtPoint& p, const KtPoint& e, float tol) {
  EXPECT_NEAR(p.x, e.x, tol);
  EXPECT_NEAR(p.y, e.y, tol);
  EXPECT_NEAR(p.z, e.z, tol);
}

TEST_F(SubdivRenderTest, TheSmoothCubePassesThroughItsLimitPointsAtEveryLevel) {
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    Restart();
    KtNode* cube = Cube("catclark", n);
    // The log lines checked below begin with the node's name, so it has to be set before the
    // render.
    KiNodeSetStr(cube, "name", "cube");
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ExpectNear(HitToward({0.5f, 0.5f, 0.5f}, {-1, -1, -1}), {0.5f, 0.5f, 0.5f}, 2e-4f);
    // 68/81 follows from one refinement and the valence 4 limit mask (16 v + 4 E + F) / 36. The
    // face point has z = 1, its four edge points 0.75 and its four corner points 5/9, giving (16 +
    // 12 + 20/9) / 36 = 68/81.
    ExpectNear(HitToward({0, 0, 68.0f / 81}, {0, 0, -1}), {0, 0, 68.0f / 81}, 2e-4f);
    ExpectNear(HitToward({395.0f / 648, 0, 395.0f / 648}, {-1, 0, -1}), {395.0f / 648, 0, 395.0f / 648},
               2e-4f);
    EXPECT_EQ(PolyMeshOf(cube)->prep_state, kMeshPacked);
    // Each iteration splits a quad into four, so the 6 faces become 24, 96 and 384 quads for n =
    // 1, 2 and 3.
    const std::string line = "[subdiv] cube: regular subdivision done - " + std::to_string(n) +
                             " iterations: 6 faces => " + std::to_string(6 << (2 * n)) + " quads - ";
    EXPECT_TRUE(Debugged(line)) << line;
  }
}

TEST_F(SubdivRenderTest, AFullyCreasedCubeAndTheLinearCubeStayTheCube) {
  const struct {
    const char* type;
    bool creased, smoothing;
  } kCases[] = {{"catclark", true, false}, {"catclark", true, true}, {"linear", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + (c.smoothing ? " smoothing" : ""));
    Restart();
    KtNode* cube = Cube(c.type, 2);
    // No crease_sharpness is given: the creases are expected to stay fully sharp through both
    // iterations.
    if (c.creased) KiNodeSetArray(cube, "crease_idxs", UInts(kCubeEdges));
    KiNodeSetBool(cube, "smoothing", c.smoothing);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // The second point lies close to a corner of the face, where any rounding of the edges would
    // lower the surface first.
    for (KtPoint p : {KtPoint{0.3f, 0.6f, 1}, KtPoint{0.95f, -0.97f, 1}, KtPoint{0.1f, 0.1f, 1}}) {
      EXPECT_NEAR(HitToward(p, {0, 0, -1}).z, 1.0f, 1e-5f);
      // The normal must be the face's own even beside an edge, so normals may not be averaged
      // across a crease.
      if (c.smoothing) ExpectNear(hit_->normal, {0, 0, 1}, 1e-5f);
    }
    // The target lies 0.01 inside the cube, so the diagonal ray meets the surface just before it,
    // within about 1e-4 of the corner (1, 1, 1). A rounded corner would be missed by far more than
    // 0.02.
    ExpectNear(HitToward({0.99f, 0.99f, 0.99f}, {-1, -1, -1}), {1, 1, 1}, 0.02f);
  }
}

TEST_F(SubdivRenderTest, SharperCreasesMoveTheSurfaceTowardTheCube) {
  // Starts slightly below the smooth cube's limit height, so that sharpness 0, which should give
  // that same height, passes the strict comparison. After that each sharpness must beat the one
  // before, which makes the order of the list matter.
  float previous = 68.0f / 81 - 1e-4f;
  for (float sharpness : {0.0f, 0.5f, 1.0f, 2.0f}) {
    SCOPED_TRACE(sharpness);
    Restart();
    KtNode* cube = Cube("catclark", 3);
    KiNodeSetArray(cube, "crease_idxs", UInts(kCubeEdges));
    // One sharpness for each pair in crease_idxs: 12 values for 24 indices.
    KiNodeSetArray(cube, "crease_sharpness",
                   KiArrayConvert(12, 1, KI_TYPE_FLOAT, std::vector<float>(12, sharpness).data()));
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    const float z = HitToward({0, 0, 1}, {0, 0, -1}).z;
    EXPECT_GT(z, previous);
    EXPECT_LE(z, 1.0f);
    previous = z;
  }
}

// A grid of n x n unit-spaced quads of side 1/n in z = 0; vertex (i, j) is j (n + 1) + i.
struct Grid {
  // The tests rely on this value: the seam below numbers its extra uvs from 25, which is (n + 1)
  // squared, and the border crease uses vertices 1, 2 and 3 of the bottom row.
  uint32_t n = 4;
  std::vector<uint32_t> nsides, vidxs;
  std::vector<KtPoint> points;
  // The height function receives the lattice indices, not the coordinates, which are the indices
  // divided by n.
  Grid(float (*height)(uint32_t, uint32_t)) {
    for (uint32_t j = 0; j <= n; ++j)
      for (uint32_t i = 0; i <= n; ++i) points.push_back({float(i) / n, float(j) / n, height(i, j)});
    for (uint32_t j = 0; j < n; ++j)
      for (uint32_t i = 0; i < n; ++i) {
        nsides.push_back(4);
        for (uint32_t c : {Vertex(i, j), Vertex(i + 1, j), Vertex(i + 1, j + 1), Vertex(i, j + 1)})
          vidxs.push_back(c);
      }
  }
  uint32_t Vertex(uint32_t i, uint32_t j) const { return j * (n + 1) + i; }
};
float Flat(uint32_t, uint32_t) { return 0; }
// Gives heights from 0 to 0.4 in steps of 0.1: vertex (2, 1) has (4 + 3) % 5 = 2, so 0.2.
float Bumpy(uint32_t i, uint32_t j) { return 0.1f * float((i * i + 3 * j) % 5); }

TEST_F(SubdivRenderTest, OnAnEvenGridUvsAndVaryingDataFollowThePointAndFaceDataItsBaseFace) {
  for (const char* type : {"catclark", "linear"}) {
    SCOPED_TRACE(type);
    Restart();
    const Grid g(Flat);
    KtNode* mesh = Mesh(g.nsides, g.vidxs, g.points, type, 2);
    // UV = (x, y), with a seam down the middle column: the right half has its own uvs there.
    std::vector<KtPoint2> uvs;
    for (const KtPoint& p : g.points) uvs.push_back({p.x, p.y});
    // Entries 25 to 29 repeat the uvs of the middle column under new indices. The seam therefore
    // splits the uv topology but not the values, and u must still equal x on both sides of it.
    for (uint32_t j = 0; j <= g.n; ++j) uvs.push_back({0.5f, float(j) / g.n});
    std::vector<uint32_t> uvidxs = g.vidxs;
    // c / 4 is the face, and its remainder by n the face's column. In face 2, corner 0 is vertex 2
    // and gets uv 25, while corner 3 is vertex 7 and gets uv 26; the faces left of the seam keep 2
    // and 7.
    for (uint32_t c = 0; c < uvidxs.size(); ++c)
      if ((c / 4) % g.n >= 2 && uvidxs[c] % (g.n + 1) == 2) uvidxs[c] = 25 + uvidxs[c] / (g.n + 1);
    KiNodeSetArray(mesh, "uvlist", KiArrayConvert(uint32_t(uvs.size()), 1, KI_TYPE_POINT2, uvs.data()));
    KiNodeSetArray(mesh, "uvidxs", UInts(uvidxs));
    std::vector<float> xs, faces;
    for (const KtPoint& p : g.points) xs.push_back(p.x);
    std::vector<uint8_t> shidxs;
    // Each base face gets its own value and a shader index cycling through 0, 1 and 2, so a quad
    // traced to the wrong base face shows up.
    for (uint32_t f = 0; f < g.n * g.n; ++f)
      faces.push_back(10.0f * float(f)), shidxs.push_back(uint8_t(f % 3));
    ASSERT_TRUE(KiNodeDeclare(mesh, "xs", "varying FLOAT"));
    KiNodeSetArray(mesh, "xs", KiArrayConvert(uint32_t(xs.size()), 1, KI_TYPE_FLOAT, xs.data()));
    ASSERT_TRUE(KiNodeDeclare(mesh, "face", "uniform FLOAT"));
    KiNodeSetArray(mesh, "face", KiArrayConvert(uint32_t(faces.size()), 1, KI_TYPE_FLOAT, faces.data()));
    KtNode* shaders[3] = {KiNode("flat"), KiNode("flat"), KiNode("flat")};
    KiNodeSetArray(mesh, "shader", KiArrayConvert(3, 1, KI_TYPE_NODE, shaders));
    KiNodeSetArray(mesh, "shidxs", KiArrayConvert(uint32_t(shidxs.size()), 1, KI_TYPE_BYTE, shidxs.data()));
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // No coordinate falls on a multiple of 1/16, the edge lines of the 16 x 16 refined quads, and
    // 0.48 and 0.52 lie on either side of the seam.
    for (float y : {0.07f, 0.3f, 0.49f, 0.61f, 0.93f})
      for (float x : {0.03f, 0.26f, 0.48f, 0.52f, 0.7f, 0.99f}) {
        SCOPED_TRACE(std::to_string(x) + " " + std::to_string(y));
        KtShaderGlobals* hit = Probe({x, y, 5}, {0, 0, -1});
        ASSERT_NE(hit, nullptr);
        EXPECT_NEAR(hit->u, x, 2.0f / 65535);
        EXPECT_NEAR(hit->v, y, 2.0f / 65535);
        float value = -1, face = -1;
        ASSERT_TRUE(KiUserGetFltFunc("xs", hit, &value));
        EXPECT_NEAR(value, x, 1e-5f);
        // For x = 0.7 and y = 0.3 the column is 2 and the row 1, so the base face is 6, its value
        // 60 and its shader index 0.
        const uint32_t base = uint32_t(y * g.n) * g.n + uint32_t(x * g.n);
        ASSERT_TRUE(KiUserGetFltFunc("face", hit, &face));
        EXPECT_EQ(face, 10.0f * float(base));
        EXPECT_EQ(PolyMeshShaderIndex(mesh, hit->prim_id), base % 3);
      }
  }
}

TEST_F(SubdivRenderTest, ACreaseOnABorderEdgeChangesNothing) {
  const Grid g(Bumpy);
  std::vector<float> heights;
  for (float sharpness : {0.0f, 0.5f, 1.5f}) {
    Restart();
    KtNode* mesh = Mesh(g.nsides, g.vidxs, g.points, "catclark", 3);
    if (sharpness > 0) {
      // Creases the bottom border edges (1, 2) and (2, 3); the probes at y = 0.01 and 0.06 run
      // close beside them.
      KiNodeSetArray(mesh, "crease_idxs", UInts({1, 2, 2, 3}));
      KiNodeSetArray(mesh, "crease_sharpness",
                     KiArrayConvert(2, 1, KI_TYPE_FLOAT, std::vector<float>(2, sharpness).data()));
    }
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    std::vector<float> h;
    for (float x : {0.2f, 0.4f, 0.55f, 0.7f})
      for (float y : {0.01f, 0.06f, 0.2f}) {
        KtShaderGlobals* hit = Probe({x, y, 5}, {0, 0, -1});
        // A miss is recorded as -1, below every height of the grid, so it cannot pass for a hit.
        h.push_back(hit ? hit->point.z : -1);
      }
    // The uncreased case runs first and becomes the reference; it is compared with itself, the
    // creased ones with it. Plain floats are kept because the hits do not outlive a Restart.
    if (heights.empty()) heights = h;
    for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], heights[i], 1e-6f) << sharpness << " " << i;
  }
}

TEST_F(SubdivRenderTest, MeshesThatCannotBeSubdividedSayWhyOnceAndRenderPromptly) {
  // Three faces on one edge.
  KtNode* fin = Mesh({3, 3, 3}, {0, 1, 2, 1, 0, 3, 0, 1, 4},
                     {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, 0, 1}}, "catclark", 1);
  KiNodeSetStr(fin, "name", "fin");
  // A face of 256 sides, whose face point would have 256 edges: its own error says why.
  std::vector<KtPoint> ring;
  std::vector<uint32_t> corners;
  // One face whose corners run around a unit circle centred at (10, 0), away from the fin, so each
  // mesh can be probed separately.
  for (uint32_t k = 0; k < 256; ++k) {
    const double a = 2 * M_PI * k / 256;
    ring.push_back({float(10 + std::cos(a)), float(std::sin(a)), 0});
    corners.push_back(k);
  }
  KtNode* disc = Mesh({256}, corners, ring, "catclark", 1);
  KiNodeSetStr(disc, "name", "disc");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The rays point at where the unrefined faces lie, yet must find nothing. A hundred probes after
  // the render also show that the messages counted below are not repeated for each ray.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Probe({0.4f, 0.01f * float(i % 10), 5}, {0, 0, -1}), nullptr);
    EXPECT_EQ(Probe({10.1f, 0.01f * float(i % 10), 5}, {0, 0, -1}), nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Warnings("[subdiv] fin: polymesh is not manifold, unable to subdivide"), 1);
  // The first refinement numbers the face point 256 and the edge points from 257. Child 0 brings
  // two spokes and each later child one, so child 254 brings the 256th, whose far end is 257 + 254
  // = 511.
  EXPECT_EQ(
      Errors("[subdiv] disc: edge (256,511) in face 254 has a vertex that exceeded the max valence limit "
             "of 255"),
      1);
  EXPECT_EQ(Warnings("[subdiv] disc: polymesh is not manifold, unable to subdivide"), 0);
  // A mesh that was refined reaches kMeshPacked, as the smooth cube does; this one must stay at
  // the earlier state.
  EXPECT_EQ(PolyMeshOf(fin)->prep_state, kMeshInitialised);
}

TEST_F(SubdivRenderTest, AnIndexedStringIsReportedAndLeftEmpty) {
  KtNode* cube = Cube("catclark", 1);
  ASSERT_TRUE(KiNodeDeclare(cube, "tag", "indexed STRING"));
  KiNodeSetArray(cube, "tag", KiArray(2, 1, KI_TYPE_STRING, "left", "right"));
  std::vector<uint32_t> tags(24);
  // The first three faces use "left" and the last three "right", one index for each of the 24
  // corners.
  for (uint32_t c = 0; c < 24; ++c) tags[c] = c / 12;
  KiNodeSetArray(cube, "tagidxs", UInts(tags));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ExpectNear(HitToward({0.5f, 0.5f, 0.5f}, {-1, -1, -1}), {0.5f, 0.5f, 0.5f}, 2e-4f);
  EXPECT_GE(Warnings("attempting to subdivide string data type!"), 1);
  // Fetched after the render, because it is the refined array that must hold null strings, not the
  // one set above.
  const KtArray* values = KiNodeGetArray(cube, "tag");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->type, KI_TYPE_STRING);
  for (uint32_t i = 0; i < values->nelements; ++i)
    EXPECT_EQ(static_cast<const char* const*>(values->data)[i], nullptr);
  const KtArray* idxs = KiNodeGetArray(cube, "tagidxs");
  ASSERT_NE(idxs, nullptr);
  // One iteration turns 6 faces into 24 quads of 4 corners each.
  EXPECT_EQ(idxs->nelements, 96u) << "one index a refined corner";
}

TEST_F(SubdivRenderTest, NormalsFromTheWindingTurnWithItButUserNormalsKeepTheirSide) {
  // The cube wound clockwise from outside, as the options then say points are.
  std::vector<uint32_t> clockwise = kCubeCorners;
  // Swapping the second and fourth corners reverses a quad and keeps its first corner: 4, 5, 7, 6
  // becomes 4, 6, 7, 5.
  for (size_t f = 0; f < clockwise.size(); f += 4) std::swap(clockwise[f + 1], clockwise[f + 3]);
  for (const char* type : {"catclark", "linear"}) {
    SCOPED_TRACE(type);
    Restart();
    KiNodeSetBool(KiUniverseGetOptions(), "CCW_points", false);
    KtNode* cube = Mesh(std::vector<uint32_t>(6, 4), clockwise, kCubePoints, type, 2);
    KiNodeSetBool(cube, "smoothing", true);
    // Only the linear case supplies normals; they point outward whatever the winding. The smooth
    // case leaves them to be derived from the surface.
    if (std::string(type) == "linear") {
      std::vector<KtVector> normals;
      for (const KtPoint& p : kCubePoints)
        normals.push_back({p.x / std::sqrt(3.0f), p.y / std::sqrt(3.0f), p.z / std::sqrt(3.0f)});
      KiNodeSetArray(cube, "nlist", KiArrayConvert(8, 1, KI_TYPE_VECTOR, normals.data()));
      KiNodeSetArray(cube, "nidxs", UInts(clockwise));
    }
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    for (KtPoint p : {KtPoint{0.3f, 0.6f, 1}, KtPoint{-0.5f, 0.1f, 1}}) {
      // Called for the hit it leaves in hit_; the point itself does not matter here.
      HitToward(p, {0, 0, -1});
      ASSERT_NE(hit_, nullptr);
      const KtVector n = hit_->normal, g = hit_->geo_normal;
      EXPECT_GT(g.z, 0.5f) << "the geometric normal faces out";
      EXPECT_GT(n.x * g.x + n.y * g.y + n.z * g.z, 0.5f) << "and the shading normal with it";
    }
  }
}

TEST_F(SubdivRenderTest, AVaryingStringIsReportedAndItsRefinedArrayZeroed) {
  const Grid g(Flat);
  KtNode* mesh = Mesh(g.nsides, g.vidxs, g.points, "catclark", 1);
  std::vector<float> xs;
  for (const KtPoint& p : g.points) xs.push_back(p.x);
  ASSERT_TRUE(KiNodeDeclare(mesh, "xs", "varying FLOAT"));
  KiNodeSetArray(mesh, "xs", KiArrayConvert(uint32_t(xs.size()), 1, KI_TYPE_FLOAT, xs.data()));
  // A string a vertex carries no floats; the float channel after it must not shift.
  std::vector<const char*> texts(g.points.size(), "text");
  ASSERT_TRUE(KiNodeDeclare(mesh, "names", "varying STRING"));
  KiNodeSetArray(mesh, "names", KiArrayConvert(uint32_t(texts.size()), 1, KI_TYPE_STRING, texts.data()));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // On a flat, even grid xs must equal x at the hit, so a channel displaced by the string would
  // give a wrong value.
  for (float x : {0.3f, 0.6f, 0.9f}) {
    KtShaderGlobals* hit = Probe({x, 0.7f, 5}, {0, 0, -1});
    ASSERT_NE(hit, nullptr);
    float value = -1;
    ASSERT_TRUE(KiUserGetFltFunc("xs", hit, &value));
    EXPECT_NEAR(value, x, 1e-5f);
  }
  // Read after the render, when it counts the refined vertices: 9 x 9 = 81. The string array must
  // have been resized to match, even though its contents are dropped.
  const uint32_t vertices = PolyMeshOf(mesh)->num_vertices;
  EXPECT_EQ(vertices, 81u) << "a 4 x 4 grid refined once is 8 x 8 quads";
  const KtArray* names = KiNodeGetArray(mesh, "names");
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->nelements, vertices);
  for (uint32_t i = 0; i < names->nelements; ++i)
    EXPECT_EQ(static_cast<const char* const*>(names->data)[i], nullptr);
  EXPECT_GE(Warnings("attempting to subdivide string data type!"), 1);
}

}  // namespace
}  // namespace kivrel::testing
