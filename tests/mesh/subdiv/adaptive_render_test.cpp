// Adaptively subdivided meshes as a render prepares them, probed with rays slightly off the
// refined vertices: face iterations against regular refinement, closed meshes of mixed levels,
// levels measured in pixels and by flatness, face-varying and face data, and an interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/log_capture.h"
#include "trace/shading_point.h"

namespace kivrel::testing {
namespace {

// Turns small index and point lists into polymesh nodes, renders them, and judges the refined
// result by tracing single rays, reading the mesh's counters and matching the captured log.
// Refinement happens when the first ray reaches the mesh, not in the render call, so a test
// renders, probes, and only then looks at face counts or warnings. The fixture holds the shader
// globals that the probes share and can restart itself, which lets one test run several scenes in
// turn. Expected counts are worked out by hand from edge lengths, error and levels.
KtArray* UInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}

KtArray* Bytes(const std::vector<uint8_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_BYTE, v.data());
}

struct Shape {
  std::vector<uint32_t> nsides, vidxs;
  std::vector<KtPoint> points;
};

// A closed prism over a regular pentagon: five quads and two pentagonal caps.
Shape Prism() {
  // Vertices 0 to 4 lie at z = -1 and 5 to 9 at z = 1. Side i = 4 wraps round to {4, 0, 5, 9}. The
  // lower cap is listed backwards so that all seven faces wind outward.
  Shape s;
  for (int level = 0; level < 2; ++level)
    for (int i = 0; i < 5; ++i) {
      const double a = 2 * M_PI * i / 5;
      s.points.push_back({float(std::cos(a)), float(std::sin(a)), level ? 1.0f : -1.0f});
    }
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t j = (i + 1) % 5;
    s.nsides.push_back(4);
    s.vidxs.insert(s.vidxs.end(), {i, j, 5 + j, 5 + i});
  }
  s.nsides.insert(s.nsides.end(), {5, 5});
  s.vidxs.insert(s.vidxs.end(), {4, 3, 2, 1, 0, 5, 6, 7, 8, 9});
  return s;
}

Shape Cube() {
  // Bits 0, 1 and 2 of a vertex index choose the sign of x, y and z, so vertex 6 is (-1, 1, 1).
  // The faces come in the order -x, +x, -y, +y, -z, +z, which the per-face levels below rely on.
  return {
      std::vector<uint32_t>(6, 4),
      {0, 4, 6, 2, 1, 3, 7, 5, 0, 1, 5, 4, 2, 6, 7, 3, 0, 2, 3, 1, 4, 5, 7, 6},
      {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 1}}};
}

// n x n quads over [0, 1]^2 in the plane z, vertex (i, j) at j (n + 1) + i.
Shape Grid(uint32_t n, float z = 0) {
  Shape s;
  for (uint32_t j = 0; j <= n; ++j)
    for (uint32_t i = 0; i <= n; ++i) s.points.push_back({float(i) / n, float(j) / n, z});
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i) {
      // For n = 4 the first face is {0, 1, 6, 5}, counter-clockwise seen from +z. Faces are
      // numbered row by row, so face f lies in column f % n and row f / n.
      const uint32_t a = j * (n + 1) + i;
      s.nsides.push_back(4);
      s.vidxs.insert(s.vidxs.end(), {a, a + 1, a + n + 2, a + n + 1});
    }
  return s;
}

// Owns two sets of shader globals: sg_ is passed along when a ray is made, and hit_ receives what
// the latest probe found.
class AdaptiveRenderTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    sg_ = KiShaderGlobals();
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    // Cleared because the next Probe destroys whatever hit_ still points to, and after a Restart
    // that would be the old globals a second time. sg_ needs no such reset, as SetUp assigns it at
    // once.
    hit_ = nullptr;
    LoggedTest::TearDown();
  }
  // Runs the fixture's own pair in reverse, so the framework's SetUp before the test and TearDown
  // after it still balance. Node pointers from before the call are not used again; results that
  // must outlive it are copied out first.
  void Restart() {
    TearDown();
    SetUp();
  }

  static KtNode* Mesh(const Shape& s, const char* type, int iterations) {
    KtNode* n = KiNode("polymesh");
    KiNodeSetArray(n, "nsides", UInts(s.nsides));
    KiNodeSetArray(n, "vidxs", UInts(s.vidxs));
    KiNodeSetArray(n, "vlist", KiArrayConvert(uint32_t(s.points.size()), 1, KI_TYPE_POINT, s.points.data()));
    KiNodeSetStr(n, "subdiv_type", type);
    KiNodeSetByte(n, "subdiv_iterations", uint8_t(iterations));
    return n;
  }
  static void FaceIterations(KtNode* mesh, const std::vector<uint8_t>& levels) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the levels and fails at its own checks.
    ASSERT_TRUE(KiNodeDeclare(mesh, "subdiv_face_iterations", "constant ARRAY BYTE"));
    KiNodeSetArray(mesh, "subdiv_face_iterations", Bytes(levels));
  }
  static void Adaptive(KtNode* mesh, float error, const char* metric, const char* space) {
    KiNodeSetFlt(mesh, "subdiv_adaptive_error", error);
    KiNodeSetStr(mesh, "subdiv_adaptive_metric", metric);
    KiNodeSetStr(mesh, "subdiv_adaptive_space", space);
  }

  // Returns the shared hit_, or null on a miss. Each call destroys the previous result, so a
  // returned pointer holds only until the next Probe, Restart or the end of the test.
  KtShaderGlobals* Probe(KtPoint origin, KtVector dir) {
    KiShaderGlobalsDestroy(hit_);
    hit_ = KiShaderGlobals();
    ShaderGlobalsEnsureHitData(hit_);
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    return KiTraceProbe(&ray, hit_) ? hit_ : nullptr;
  }
  // Where rays from the centre toward each point, a little off it, meet the surface.
  std::vector<KtPoint> HitsToward(const std::vector<KtPoint>& targets) {
    std::vector<KtPoint> hits;
    for (const KtPoint& t : targets) {
      // A ray aimed exactly at a vertex would meet several faces at once. The small unequal
      // offsets push it into one of them, while the hit point moves far less than the tolerance of
      // 1e-5.
      const KtVector d = {t.x + 3e-6f, t.y - 2e-6f, t.z + 1e-6f};
      KtShaderGlobals* hit = Probe({1e-7f, 2e-7f, 0}, d);
      // A miss still adds an entry, so hits[i] keeps matching targets[i]. The far point makes a
      // ray that misses in one run and hits in the other fail the comparison.
      hits.push_back(hit ? hit->point : KtPoint{1e9f, 1e9f, 1e9f});
    }
    return hits;
  }
  static std::vector<KtPoint> Vertices(const KtNode* mesh) {
    // The points are copied out of the mesh, which lets the caller keep them across a Restart.
    const PolyMesh* r = PolyMeshOf(mesh);
    return std::vector<KtPoint>(r->vlist, r->vlist + r->num_vertices);
  }
  static bool Debugged(const std::string& start) {
    for (const LoggedLine& l : CapturedLines())
      if (l.text.rfind(start, 0) == 0) return true;
    return false;
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

TEST_F(AdaptiveRenderTest, FaceIterationsAtTheCountGiveTheVerticesOfRegularRefinement) {
  // Once refined, the prism has vertices of valence 3, 4 and 5.
  for (int iterations : {2, 3}) {
    SCOPED_TRACE(iterations);
    Restart();
    KtNode* regular = Mesh(Prism(), "catclark", iterations);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ASSERT_NE(Probe({0, 0, 0}, {1, 0.1f, 0.1f}), nullptr) << "the first ray refines the mesh";
    // The regular mesh's refined vertices serve as targets for both runs. Taking them from each
    // mesh in turn would compare different rays whenever the vertex order differs.
    const std::vector<KtPoint> targets = Vertices(regular);
    const std::vector<KtPoint> expected = HitsToward(targets);
    Restart();
    KtNode* mesh = Mesh(Prism(), "catclark", iterations);
    KiNodeSetStr(mesh, "name", "prism");
    FaceIterations(mesh, std::vector<uint8_t>(7, uint8_t(iterations)));
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    const std::vector<KtPoint> hits = HitsToward(targets);
    // Equal counts show that points shared between tessellated faces are stored once; duplicates
    // along the edges would raise the number without moving the surface.
    EXPECT_EQ(PolyMeshOf(mesh)->num_vertices, targets.size());
    // Guards against comparing an unrefined mesh. The prism has 10 vertices, 15 edges and 7 faces,
    // so one step gives 32 vertices and the second 32 + 60 + 30 = 122.
    EXPECT_GT(targets.size(), 100u);
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_NEAR(hits[i].x, expected[i].x, 1e-5f) << i;
      ASSERT_NEAR(hits[i].y, expected[i].y, 1e-5f) << i;
      ASSERT_NEAR(hits[i].z, expected[i].z, 1e-5f) << i;
    }
    EXPECT_TRUE(Debugged("[subdiv] prism: regular subdivision done - " + std::to_string(iterations - 1) +
                         " iterations: 7 faces => "));
  }
}

TEST_F(AdaptiveRenderTest, AClosedMeshOfMixedLevelsHasNoCracks) {
  // The cube's levels put strong contrasts side by side: +y at level 4 borders -x at level 0. An
  // empty face list or an error of 0 means that the setting is not made at all.
  const struct {
    const char* what;
    Shape shape;
    std::vector<uint8_t> faces;
    float error;
    const char* metric;
  } kCases[] = {{"cube by face", Cube(), {0, 1, 2, 4, 1, 3}, 0, "auto"},
                {"prism by length", Prism(), {}, 0.15f, "edge_length"},
                {"cube by flatness", Cube(), {}, 0.01f, "flatness"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Restart();
    KtNode* mesh = Mesh(c.shape, "catclark", 5);
    if (!c.faces.empty()) FaceIterations(mesh, c.faces);
    if (c.error > 0) Adaptive(mesh, c.error, c.metric, "object");
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // Directions over the sphere, none of them along a vertex of the base mesh.
    int misses = 0;
    const int kRays = 4000;
    for (int i = 0; i < kRays; ++i) {
      // A spiral that spreads the rays evenly: z falls in equal steps from 0.99975 to -0.99975
      // while the angle advances by the golden angle. The half step keeps z off 1 and -1, where r
      // would be 0.
      const float z = 1 - 2 * (i + 0.5f) / kRays, r = std::sqrt(1 - z * z), a = 2.39996323f * float(i);
      if (!Probe({1e-4f, -2e-4f, 3e-4f}, {r * std::cos(a), r * std::sin(a), z})) ++misses;
    }
    // The origin is inside a closed surface, so every ray has to leave through some face. Even one
    // miss is a gap between faces of different levels.
    EXPECT_EQ(misses, 0);
  }
}

// A flat grid of 4 x 4 quads seen by a 60-degree camera of 400 pixels from `distance` away.
class PixelTest : public AdaptiveRenderTest {
 protected:
  // Leaves subdiv_adaptive_space unset, so the pixel counts expected by the test rest on that
  // setting's default.
  uint32_t FacesInPixels(float distance, const char* metric) {
    Shape g = Grid(4, -distance);
    for (KtPoint& p : g.points) p.x -= 0.5f, p.y -= 0.5f;
    KtNode* mesh = KiNode("polymesh");
    KiNodeSetArray(mesh, "nsides", UInts(g.nsides));
    KiNodeSetArray(mesh, "vidxs", UInts(g.vidxs));
    KiNodeSetArray(mesh, "vlist",
                   KiArrayConvert(uint32_t(g.points.size()), 1, KI_TYPE_POINT, g.points.data()));
    KiNodeSetStr(mesh, "subdiv_type", "catclark");
    // Well above the levels 4 and 5 that the test expects, so the error of two pixels decides the
    // result and not this cap.
    KiNodeSetByte(mesh, "subdiv_iterations", 12);
    KiNodeSetFlt(mesh, "subdiv_adaptive_error", 2);
    KiNodeSetStr(mesh, "subdiv_adaptive_metric", metric);
    KtNode* camera = KiNode("persp_camera");
    KiNodeSetFlt(camera, "fov", 60);
    KtNode* options = KiUniverseGetOptions();
    KiNodeSetPtr(options, "camera", camera);
    KiNodeSetInt(options, "xres", 400);
    KiNodeSetInt(options, "yres", 400);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a count.
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // This ray makes the mesh refine before its polygons are counted. It runs slightly beside the
    // axis, because the shifted grid has a vertex at x = y = 0.
    EXPECT_NE(Probe({0.01f, 0.02f, 0}, {0, 0, -1}), nullptr);
    return PolyMeshOf(mesh)->num_polygons;
  }
};

TEST_F(PixelTest, InPixelsTwiceAsFarIsAQuarterOfTheFacesAndAFlatGridStaysAsItIs) {
  const uint32_t near = FacesInPixels(2, "edge_length");
  Restart();
  const uint32_t far = FacesInPixels(4, "edge_length");
  // 382 pixels a radian: an edge of 1/4 is 45 to 47 pixels long from 2 away, 22 to 24 half
  // that error each, so level 5 along every edge; from 4 away 11 to 12, so level 4.
  EXPECT_EQ(near, 16u << 10);
  // The shift is the sum of the levels along u and v: 5 + 5 gives 16 x 1024 = 16384 faces, 4 + 4
  // gives 16 x 256 = 4096.
  EXPECT_EQ(far, 16u << 8);
  Restart();
  EXPECT_EQ(FacesInPixels(2, "flatness"), 16u) << "a flat regular grid needs no refinement";
}

TEST_F(AdaptiveRenderTest, WithoutAPerspectiveCameraTheLevelsAreMeasuredInWorldSpace) {
  const struct {
    const char* camera;  // none, a type to make, or "light" for a node that is no camera
    const char* warning;
  } kCases[] = {
      {nullptr, "[subdiv] grid: no camera found for view-dependent subdivision; disabling subdivision"},
      {"ortho_camera",
       "[subdiv] grid: node \"eye\" is not a perspective camera, cannot use view-dependent subdivision; "
       "disabling subdivision"},
      {"point_light",
       "[subdiv] grid: node \"eye\" is not a camera, cannot use view-dependent subdivision; disabling "
       "subdivision"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.warning);
    Restart();
    KtNode* mesh = Mesh(Grid(4), "catclark", 8);
    KiNodeSetStr(mesh, "name", "grid");
    // Once pixels are ruled out, the same 1/16 counts as a length. An edge of 1/4 is then exactly
    // four segments, and an exact power of two goes to the next level: 3, not 2.
    Adaptive(mesh, 1.0f / 16, "edge_length", "raster");
    if (c.camera) {
      KtNode* eye = KiNode(c.camera);
      KiNodeSetStr(eye, "name", "eye");
      KiNodeSetPtr(mesh, "subdiv_dicing_camera", eye);
    }
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    EXPECT_NE(Probe({0.51f, 0.52f, 5}, {0, 0, -1}), nullptr);
    EXPECT_EQ(Warnings(c.warning), 1);
    // Edges of 1/4 at 1/16 a segment: level 3 along both directions of every face.
    EXPECT_EQ(PolyMeshOf(mesh)->num_polygons, 16u * 64);
  }
}

TEST_F(AdaptiveRenderTest, OnAnEvenGridUvsAndVaryingDataFollowThePointAndFaceDataItsBaseFace) {
  const struct {
    const char* type;
    bool by_face;
  } kCases[] = {{"catclark", true}, {"linear", true}, {"catclark", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + (c.by_face ? " by face" : " by length"));
    Restart();
    const uint32_t n = 4;
    const Shape g = Grid(n);
    KtNode* mesh = Mesh(g, c.type, 3);
    std::vector<uint8_t> levels;
    // Gives 0, 3, 2, 1 over and over. With four columns every row repeats this pattern, so levels
    // differ across the edges between columns and agree between rows.
    for (uint32_t f = 0; f < n * n; ++f) levels.push_back(uint8_t((f * 7) % 4));
    if (c.by_face)
      FaceIterations(mesh, levels);
    else
      Adaptive(mesh, 0.1f, "edge_length", "object");
    // UV = (x, y), with a seam down the middle column: the right half has its own uvs there.
    std::vector<KtPoint2> uvs;
    for (const KtPoint& p : g.points) uvs.push_back({p.x, p.y});
    for (uint32_t j = 0; j <= n; ++j) uvs.push_back({0.5f, float(j) / n});
    std::vector<uint32_t> uvidxs = g.vidxs;
    // k / 4 is the face and its remainder by n the column. Corners of the right half that use a
    // middle vertex (2, 7, 12, 17 or 22) move to the copies at 25 to 29: in face 2, vertex 2
    // becomes 25 and vertex 7 becomes 26. The 25 is (n + 1)^2 and fits only n = 4.
    for (uint32_t k = 0; k < uvidxs.size(); ++k)
      if ((k / 4) % n >= 2 && uvidxs[k] % (n + 1) == 2) uvidxs[k] = 25 + uvidxs[k] / (n + 1);
    KiNodeSetArray(mesh, "uvlist", KiArrayConvert(uint32_t(uvs.size()), 1, KI_TYPE_POINT2, uvs.data()));
    KiNodeSetArray(mesh, "uvidxs", UInts(uvidxs));
    std::vector<float> xs, faces;
    for (const KtPoint& p : g.points) xs.push_back(p.x);
    std::vector<uint8_t> shidxs;
    for (uint32_t f = 0; f < n * n; ++f) faces.push_back(10.0f * float(f)), shidxs.push_back(uint8_t(f % 3));
    ASSERT_TRUE(KiNodeDeclare(mesh, "xs", "varying FLOAT"));
    KiNodeSetArray(mesh, "xs", KiArrayConvert(uint32_t(xs.size()), 1, KI_TYPE_FLOAT, xs.data()));
    ASSERT_TRUE(KiNodeDeclare(mesh, "face", "uniform FLOAT"));
    KiNodeSetArray(mesh, "face", KiArrayConvert(uint32_t(faces.size()), 1, KI_TYPE_FLOAT, faces.data()));
    KtNode* shaders[3] = {KiNode("flat"), KiNode("flat"), KiNode("flat")};
    KiNodeSetArray(mesh, "shader", KiArrayConvert(3, 1, KI_TYPE_NODE, shaders));
    KiNodeSetArray(mesh, "shidxs", Bytes(shidxs));
    KiNodeSetBool(mesh, "subdiv_smooth_derivs", true);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    for (float y : {0.07f, 0.3f, 0.49f, 0.61f, 0.93f})
      for (float x : {0.03f, 0.26f, 0.48f, 0.503f, 0.52f, 0.7f, 0.99f}) {
        SCOPED_TRACE(std::to_string(x) + " " + std::to_string(y));
        KtShaderGlobals* hit = Probe({x, y, 5}, {0, 0, -1});
        ASSERT_NE(hit, nullptr);
        EXPECT_NEAR(hit->u, x, 2.0f / 65535);
        EXPECT_NEAR(hit->v, y, 2.0f / 65535);
        // No expected value is negative, so a lookup that reports success without writing anything
        // still fails.
        float value = -1, face = -1;
        ASSERT_TRUE(KiUserGetFltFunc("xs", hit, &value));
        EXPECT_NEAR(value, x, 1e-5f);
        // The base face under the point: x = 0.7, y = 0.3 gives row 1 and column 2, hence face 6,
        // with data 60 and shader index 0.
        const uint32_t base = uint32_t(y * n) * n + uint32_t(x * n);
        ASSERT_TRUE(KiUserGetFltFunc("face", hit, &face));
        EXPECT_EQ(face, 10.0f * float(base));
        EXPECT_EQ(PolyMeshShaderIndex(mesh, hit->prim_id), base % 3);
        // With u = x and v = y the smooth derivatives are the axes, across the seam too.
        const KtVector du = hit->dp_du, dv = hit->dp_dv;
        // Only the directions are compared, so the derivatives are divided by their lengths first.
        const float ldu = std::sqrt(du.x * du.x + du.y * du.y + du.z * du.z);
        const float ldv = std::sqrt(dv.x * dv.x + dv.y * dv.y + dv.z * dv.z);
        EXPECT_NEAR(du.x / ldu, 1, 1e-4f);
        EXPECT_NEAR(dv.y / ldv, 1, 1e-4f);
      }
    EXPECT_GT(PolyMeshOf(mesh)->num_polygons, n * n * 4) << "refined";
  }
}

TEST_F(AdaptiveRenderTest, TheDriverSaysWhatItDidWithLevelCapsAndFacesThatAreNotQuads) {
  // The longest edge here is about 0.71, under the error of 1 used below; in the large triangle
  // every edge is at least 2.
  const Shape small = {{3}, {0, 1, 2}, {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}}};
  const Shape large = {{3}, {0, 1, 2}, {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}};
  const struct {
    const char* what;
    Shape shape;
    int iterations;
    float error;
    const char* debug;  // a line that must be logged
    uint32_t faces;
    bool summary;
  } kCases[] = {
      {"levels beyond 15", Grid(4), 20, 100,
       "[subdiv] m: adaptive subdivision done - 15 iterations: 16 faces => 16 quads - ", 16, true},
      {"short triangle", small, 1, 1,
       "[subdiv] m: skipping subdivision of non-quad base mesh because it is below the error threshold", 1,
       false},
      {"long triangle", large, 1, 1, "[subdiv] m: subdividing once because we don't have all quads as input",
       3, true},
  };
  // The check after the loop reads the log and expects 3 quads from one face, so the long triangle
  // has to stay the last case and no Restart may follow it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Restart();
    KtNode* mesh = Mesh(c.shape, "catclark", c.iterations);
    KiNodeSetStr(mesh, "name", "m");
    Adaptive(mesh, c.error, "edge_length", "object");
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    EXPECT_NE(Probe({0.1f, 0.11f, 5}, {0, 0, -1}), nullptr);
    EXPECT_TRUE(Debugged(c.debug));
    EXPECT_EQ(PolyMeshOf(mesh)->num_polygons, c.faces);
    // Tested in both directions: a mesh that is skipped must not log the closing line either.
    EXPECT_EQ(Debugged("[subdiv] m: adaptive subdivision done - "), c.summary);
  }
  // The one uniform level used the last iteration: the limit follows, and no tessellation.
  EXPECT_TRUE(Debugged("[subdiv] m: adaptive subdivision done - 0 iterations: 1 faces => 3 quads - "));
}

// The allocation that cannot be had is what stops the mesh, and the warning says so rather
// than blaming the mesh's shape.
TEST_F(AdaptiveRenderTest, ATessellationBeyondThirtyTwoBitsFailsOnce) {
  // Nine faces at level 15 along both directions would be 9 x 2^30 quads.
  KtNode* mesh = Mesh(Grid(3), "catclark", 15);
  KiNodeSetStr(mesh, "name", "huge");
  // That is about 9.7 billion faces, where 32 bits can count only about 4.3 billion.
  FaceIterations(mesh, std::vector<uint8_t>(9, 15));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The failed mesh gives no hit at all, not even on its base faces. Twenty rays are sent so that
  // the counts of one below prove that later rays neither try again nor repeat the warning.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Probe({0.3f, 0.01f * float(i), 5}, {0, 0, -1}), nullptr);
  EXPECT_EQ(Warnings("[subdiv] huge: out of memory, unable to subdivide"), 1);
  EXPECT_EQ(Warnings("[subdiv] huge: polymesh is not manifold, unable to subdivide"), 0);
  const auto& lines = CapturedLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const LoggedLine& l) { return l.text.rfind("can't allocate ", 0) == 0; }),
            1);
  EXPECT_EQ(PolyMeshOf(mesh)->subdiv_failed, 1);
}

TEST_F(AdaptiveRenderTest, AMeshSeenTwiceCannotBeDicedForOneView) {
  KtNode* mesh = Mesh(Grid(2), "catclark", 2);
  KiNodeSetStr(mesh, "name", "twice");
  Adaptive(mesh, 4, "edge_length", "raster");
  KtNode* instance = KiNode("ginstance");
  // The mesh is in the scene by itself and once more through the instance, so no single distance
  // to the camera holds for it.
  KiNodeSetPtr(instance, "node", mesh);
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetPtr(KiUniverseGetOptions(), "camera", camera);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_NE(Probe({0.3f, 0.31f, 5}, {0, 0, -1}), nullptr);
  EXPECT_EQ(Warnings("[subdiv] twice: instanced multiple times, set 'subdiv_adaptive_space' to 'object' and "
                     "review 'subdiv_adaptive_error'"),
            1);
}

// Stops the render when the tessellation begins: the refinement of a mesh with a face that is
// not a quad starts with that announcement.
void StopAtTessellation(uint32_t, int, const char* text, int) {
  // The stop hangs on the wording of this one message. If the text changes, the flag is never set
  // and the interrupted probe hits the surface instead of missing.
  if (std::string(text).find("subdividing once because") != std::string::npos)
    TheRuntime().render->abort_flag.store(1);
}

TEST_F(AdaptiveRenderTest, ARenderStoppedDuringTessellationGivesTheSameSurfaceWhenRunAgain) {
  const auto scene = [] {
    KtNode* mesh = Mesh(Prism(), "catclark", 4);
    KiNodeSetFlt(mesh, "subdiv_adaptive_error", 0.1f);
    KiNodeSetStr(mesh, "subdiv_adaptive_space", "object");
    return mesh;
  };
  std::vector<KtPoint> targets;
  for (int i = 0; i < 200; ++i) {
    // The points wind around the prism's axis from z = -0.95 to about 0.94, so the rays cross all
    // the sides at many heights.
    const float a = 0.37f * float(i), z = -0.95f + 1.9f * float(i) / 200;
    targets.push_back({std::cos(a), std::sin(a), z});
  }
  scene();
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  const std::vector<KtPoint> uninterrupted = HitsToward(targets);
  Restart();
  KtNode* mesh = scene();
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // Installed after the render call and before the first probe, since it is that probe which
  // refines the mesh and so gets interrupted.
  KiMsgSetCallback(StopAtTessellation);
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  EXPECT_EQ(Probe({0, 0, 0}, {1, 0.1f, 0}), nullptr);
  // Lowered again before anything else is traced, or the second attempt would be stopped as well.
  TheRuntime().render->abort_flag.store(0);
  // The mesh must be back in its state before refinement and not marked as failed. A failed mesh
  // would not be tried again, and the rays below would all miss.
  EXPECT_EQ(PolyMeshOf(mesh)->prep_state, kMeshInitialised);
  EXPECT_EQ(PolyMeshOf(mesh)->subdiv_failed, 0);
  EXPECT_EQ(PolyMeshOf(mesh)->num_polygons, 7u) << "the base mesh is kept";
  // The second attempt logs the same announcement, and with the callback still in place it would
  // raise the abort flag once more.
  KiMsgSetCallback(nullptr);
  const std::vector<KtPoint> again = HitsToward(targets);
  for (size_t i = 0; i < targets.size(); ++i) {
    // Compared for exact equality: the second attempt starts from the untouched base mesh and must
    // repeat the same arithmetic, so even a rounding difference counts as left-over state.
    ASSERT_EQ(again[i].x, uninterrupted[i].x) << i;
    ASSERT_EQ(again[i].y, uninterrupted[i].y) << i;
    ASSERT_EQ(again[i].z, uninterrupted[i].z) << i;
  }
}

}  // namespace
}  // namespace kivrel::testing
