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

KtArray* UInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}

// The cube with corners +-1, faces counter-clockwise from outside.
const std::vector<KtPoint> kCubePoints = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                          {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
const std::vector<uint32_t> kCubeCorners = {0, 4, 6, 2, 1, 3, 7, 5, 0, 1, 5, 4,
                                            2, 6, 7, 3, 0, 2, 3, 1, 4, 5, 7, 6};
const std::vector<uint32_t> kCubeEdges = {0, 1, 2, 3, 4, 5, 6, 7, 0, 2, 1, 3,
                                          4, 6, 5, 7, 0, 4, 1, 5, 2, 6, 3, 7};

class SubdivRenderTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    sg_ = KiShaderGlobals();
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    LoggedTest::TearDown();
  }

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
    const float n = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    const KtVector d = {dir.x / n, dir.y / n, dir.z / n};
    // Off the refined vertex, so that the ray meets a face and not an edge.
    const KtPoint from = {target.x - 5 * d.x + 3e-5f, target.y - 5 * d.y + 1e-5f, target.z - 5 * d.z};
    KtShaderGlobals* hit = Probe(from, d);
    EXPECT_NE(hit, nullptr);
    return hit ? hit->point : KtPoint{1e9f, 1e9f, 1e9f};
  }
  static bool Debugged(const std::string& start) {
    for (const LoggedLine& l : CapturedLines())
      if (l.text.rfind(start, 0) == 0) return true;
    return false;
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

void ExpectNear(const KtPoint& p, const KtPoint& e, float tol) {
  EXPECT_NEAR(p.x, e.x, tol);
  EXPECT_NEAR(p.y, e.y, tol);
  EXPECT_NEAR(p.z, e.z, tol);
}

TEST_F(SubdivRenderTest, TheSmoothCubePassesThroughItsLimitPointsAtEveryLevel) {
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    KiEnd();
    SetUp();
    KtNode* cube = Cube("catclark", n);
    KiNodeSetStr(cube, "name", "cube");
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ExpectNear(HitToward({0.5f, 0.5f, 0.5f}, {-1, -1, -1}), {0.5f, 0.5f, 0.5f}, 2e-4f);
    ExpectNear(HitToward({0, 0, 68.0f / 81}, {0, 0, -1}), {0, 0, 68.0f / 81}, 2e-4f);
    ExpectNear(HitToward({395.0f / 648, 0, 395.0f / 648}, {-1, 0, -1}), {395.0f / 648, 0, 395.0f / 648},
               2e-4f);
    EXPECT_EQ(PolyMeshOf(cube)->prep_state, kMeshPacked);
    const std::string line = "[subdiv] cube: regular subdivision done - " + std::to_string(n) +
                             " iterations: 6 faces => " + std::to_string(6 << (2 * n)) + " quads - ";
    EXPECT_TRUE(Debugged(line)) << line;
  }
}

}  // namespace
}  // namespace kivrel::testing
