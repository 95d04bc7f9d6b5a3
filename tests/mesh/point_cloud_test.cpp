// Point clouds over meshes: the three distributions, the areas their samples stand for, the
// blue-noise spacing, reference positions, and the cloud's life on its mesh.
#include "mesh/point_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/runtime.h"
#include "point_cloud_fixture.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265f;

// Each test builds its scene first and calls Prepare next, because CloudSamples finds a mesh by
// tracing a probe straight down from z = 5 onto what the render prepared.
class PointCloudTest : public LoggedTest {
 protected:
  // A fatal assertion leaves just this method, so after a failed render the test body still runs
  // on.
  void Prepare() { ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS); }
};

TEST_F(PointCloudTest, BlueNoiseOverOneTriangleKeepsItsAreaAndSpacing) {
  // Area 1: m = int(1 / (0.04 pi)) + 1 = 8 aimed at, so no two kept samples are closer than
  // r = sqrt(1 / (8 pi)).
  CloudMesh({3}, {0, 1, 2}, {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}});
  Prepare();
  const auto s = CloudSamples(0.3f, 0.3f, KI_POINTCLOUD_BLUE_NOISE, 0.2f);
  ASSERT_GE(s.size(), 2u);
  EXPECT_NEAR(AreaSum(s), 1.0, 1e-5);
  // This is about 0.1995, slightly under the 0.2 asked for, because 1 / (0.04 pi) = 7.96 became 8.
  const float r = std::sqrt(1 / (8 * kPi));
  for (size_t i = 0; i < s.size(); ++i) {
    const KtPointCloudSample& a = s[i];
    EXPECT_GE(a.u, 0);
    EXPECT_GE(a.v, 0);
    EXPECT_LE(a.u + a.v, 1.0001f);
    // Corner 1 is (2, 0, 0) and corner 2 is (0, 1, 0), so a sample with u = 0.25 and v = 0.5 has
    // to lie at (0.5, 0.5).
    EXPECT_NEAR(a.position.x, 2 * a.u, 1e-5);
    EXPECT_NEAR(a.position.y, a.v, 1e-5);
    EXPECT_NEAR(a.normal.z, 1, 1e-5);
    EXPECT_EQ(a.pref.x + a.pref.y + a.pref.z, 0);  // no Pref
    for (size_t j = i + 1; j < s.size(); ++j) {
      const float dx = a.position.x - s[j].position.x, dy = a.position.y - s[j].position.y;
      EXPECT_GE(dx * dx + dy * dy, r * r * 0.9999f) << i << " " << j;
    }
  }
}

TEST_F(PointCloudTest, BlueNoiseOverAMovedGridStandsForItsWorldArea) {
  KtNode* grid = CloudGrid(12, 6);
  KtMatrix m;
  const KtVector scale{2, 1, 1};
  KiM4Scaling(m, &scale);
  KiNodeSetMatrix(grid, "matrix", m);
  Prepare();
  const auto s = CloudSamples(3, 3, KI_POINTCLOUD_BLUE_NOISE, 0.05f);
  EXPECT_GT(s.size(), 1000u);
  // The matrix doubles the 6 x 6 grid along x, so the samples share 12 * 6 = 72 and not the 36 of
  // object space.
  EXPECT_NEAR(AreaSum(s), 72.0, 72e-5);
  for (const KtPointCloudSample& p : s) {
    EXPECT_LE(p.position.x, 12.0001f);
    EXPECT_EQ(p.position.z, 0);
  }
}

TEST_F(PointCloudTest, ReferencePositionsSpaceTheSamplesAndKeepTheWorldArea) {
  // Pref is the grid at half size, so the spacing holds there and the world area still adds up.
  KtNode* grid = CloudGrid(4, 4);
  std::vector<KtPoint> pref;
  // The order is that of CloudGrid's vertices, x running fastest, because a varying value belongs
  // to the vertex of the same index: vertex 14 lies at (4, 2) and gets (2, 1).
  for (uint32_t j = 0; j <= 4; ++j)
    for (uint32_t i = 0; i <= 4; ++i) pref.push_back({0.5f * float(i), 0.5f * float(j), 0});
  ASSERT_TRUE(KiNodeDeclare(grid, "Pref", "varying POINT"));
  KiNodeSetArray(grid, "Pref", KiArrayConvert(uint32_t(pref.size()), 1, KI_TYPE_POINT, pref.data()));
  Prepare();
  const auto s = CloudSamples(1, 1, KI_POINTCLOUD_BLUE_NOISE, 0.1f);
  ASSERT_FALSE(s.empty());
  // Pref spans only 2 * 2 = 4, so a sum of 16 shows that the areas come from the world positions.
  EXPECT_NEAR(AreaSum(s), 16.0, 16e-5);
  for (const KtPointCloudSample& p : s) {
    EXPECT_NEAR(p.pref.x, 0.5f * p.position.x, 1e-5);
    EXPECT_NEAR(p.pref.y, 0.5f * p.position.y, 1e-5);
  }
}

TEST_F(PointCloudTest, AnUnusablePrefIsReportedAndTheCloudIsBuiltInWorldSpace) {
  const struct {
    const char* declaration;
    uint8_t type;  // of the array set on it, or NONE
    const char* warning;
  } kCases[] = {
      {"constant POINT", KI_TYPE_NONE, "is not varying"},
      {"varying FLOAT", KI_TYPE_FLOAT, "has invalid type"},
  };
  for (const auto& c : kCases) {
    // Both cases put a grid in the same place, so each starts a new session; otherwise the second
    // probe could meet the mesh of the first case, whose cloud is already decided.
    KiEnd();
    SetUp();
    KtNode* grid = CloudGrid(2, 2);
    KiNodeSetStr(grid, "name", "g");
    ASSERT_TRUE(KiNodeDeclare(grid, "Pref", c.declaration));
    // The constant case is refused for its declaration alone, while the FLOAT case gets a value
    // for each of the 3 x 3 vertices.
    if (c.type != KI_TYPE_NONE) {
      const float values[9] = {};
      KiNodeSetArray(grid, "Pref", KiArrayConvert(9, 1, c.type, values));
    }
    Prepare();
    const auto samples = CloudSamples(1, 1, KI_POINTCLOUD_BLUE_NOISE, 0.2f);
    EXPECT_NEAR(AreaSum(samples), 4.0, 4e-5) << c.declaration;
    EXPECT_EQ(Warnings(std::string("[pc] g - Pref array ") + c.warning + ", reverting to blue_noise"), 1)
        << c.declaration;
  }
}

TEST_F(PointCloudTest, TriangleCentroidsSkipDegenerateTriangles) {
  CloudMesh({3, 3, 3}, {0, 1, 2, 0, 2, 3, 0, 1, 4},
            {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}});  // the third has no area
  Prepare();
  const auto s = CloudSamples(0.7f, 0.2f, KI_POINTCLOUD_TRIANGLE_CENTROIDS, 1);
  ASSERT_EQ(s.size(), 2u);
  for (const KtPointCloudSample& p : s) {
    EXPECT_EQ(p.u, 0.33333334f);
    EXPECT_EQ(p.v, 0.33333334f);
    EXPECT_FLOAT_EQ(p.area, 0.5f);
  }
  // The first sample belongs to the first triangle, (0, 0), (1, 0), (1, 1), whose corners average
  // to x = 2/3 and y = 1/3.
  EXPECT_NEAR(s[0].position.x, 2.0f / 3, 1e-6);
  EXPECT_NEAR(s[0].position.y, 1.0f / 3, 1e-6);
}

TEST_F(PointCloudTest, PolygonCentroidsNeedTheVertexAverageInsideThePolygon) {
  // A convex quad of area 2 gets one sample at its vertex average. The thin L-shaped hexagon's
  // vertex average (6.73, 1.73) lies in neither of its bars.
  CloudMesh({4, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
            {{0, 0, 0},
             {2, 0, 0},
             {2, 1, 0},
             {0, 1, 0},
             {5, 0, 0},
             {10, 0, 0},
             {10, 0.2f, 0},
             {5.2f, 0.2f, 0},
             {5.2f, 5, 0},
             {5, 5, 0}});
  Prepare();
  const auto s = CloudSamples(1, 0.5f, KI_POINTCLOUD_POLYGON_CENTROIDS, 1);
  // The probe hits the quad, but the cloud covers the whole mesh, so a count of one means that the
  // hexagon gave no sample.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FLOAT_EQ(s[0].area, 2);
  EXPECT_NEAR(s[0].position.x, 1, 1e-6);
  EXPECT_NEAR(s[0].position.y, 0.5f, 1e-6);
}

TEST_F(PointCloudTest, TheFirstRequestDecidesTheCloud) {
  CloudGrid(4, 4);
  KtNode* sphere = KiNode("sphere");
  KiNodeSetPnt(sphere, "center", 20, 0, 0);
  Prepare();
  const size_t first = CloudSamples(1, 1, KI_POINTCLOUD_BLUE_NOISE, 0.1f).size();
  // A cloud built anew would differ in size: spacing 0.1 aims at 16 / (0.01 pi), about 510
  // samples, spacing 0.5 at about 21, and the centroids of 16 split quads would be 32.
  EXPECT_EQ(CloudSamples(2, 2, KI_POINTCLOUD_BLUE_NOISE, 0.5f).size(), first);
  EXPECT_EQ(CloudSamples(2, 2, KI_POINTCLOUD_TRIANGLE_CENTROIDS, 1).size(), first);

  KtShaderGlobals* on_sphere = CloudProbe(20, 0);
  ASSERT_NE(on_sphere, nullptr);
  EXPECT_EQ(KiPointCloudIteratorCreate(on_sphere, KI_POINTCLOUD_BLUE_NOISE, 0.1f), nullptr);
  KiShaderGlobalsDestroy(on_sphere);
}

TEST_F(PointCloudTest, EmptyCloudsAndTheEndOfAnIterator) {
  KtNode* a = CloudGrid(1, 1);
  KiNodeSetStr(a, "name", "a");
  // A second mesh is needed because the request with spacing 0 settles the cloud of the first one.
  KtNode* b = CloudGrid(1, 1);
  KiNodeSetStr(b, "name", "b");
  KtMatrix m;
  const KtVector move{5, 0, 0};
  KiM4Translation(m, &move);
  KiNodeSetMatrix(b, "matrix", m);
  Prepare();
  EXPECT_TRUE(CloudSamples(0.5f, 0.5f, KI_POINTCLOUD_BLUE_NOISE, 0).empty());
  EXPECT_TRUE(CloudSamples(5.5f, 0.5f, 3, 0.1f).empty());
  EXPECT_EQ(Warnings("[pc] b - unknown point cloud sample distribution"), 1);

  // CloudSamples relies on this: when creation returns null, its loop ends at once and the list
  // stays empty.
  EXPECT_TRUE(KiPointCloudIteratorFinished(nullptr));
  EXPECT_EQ(KiPointCloudGetSampleCount(nullptr), 0u);
  KtShaderGlobals* sg = CloudProbe(0.5f, 0.5f);
  // The spacing is usable now, yet the empty cloud made for spacing 0 stays, so there is an
  // iterator with nothing to give.
  KtPointCloudIterator* it = KiPointCloudIteratorCreate(sg, KI_POINTCLOUD_BLUE_NOISE, 0.1f);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(KiPointCloudGetSampleCount(it), 0u);
  const KtPointCloudSample z = KiPointCloudIteratorGetNext(it);
  EXPECT_EQ(z.area + z.u + z.v + float(z.primitive) + z.position.x, 0);
  KiPointCloudIteratorDestroy(it);
  KiShaderGlobalsDestroy(sg);
}

TEST_F(PointCloudTest, ASpacingTooSmallToCountIsAFailedAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on impossible sizes";
#endif
  CloudGrid(1, 1);
  Prepare();
  // The unit square would need 1 / (1e-18 pi), about 3e17 samples, which no allocation can hold.
  EXPECT_TRUE(CloudSamples(0.5f, 0.5f, KI_POINTCLOUD_BLUE_NOISE, 1e-9f).empty());
  size_t errors = 0;
  for (const LoggedLine& l : CapturedLines()) errors += l.severity == KI_SEVERITY_ERROR;
  EXPECT_GE(errors, 1u);
}

TEST_F(PointCloudTest, ARequestDuringAnAbortMakesNoCloud) {
  CloudGrid(2, 2);
  Prepare();
  // The hit is traced before the flag goes up, so the null below comes from the cloud request and
  // not from the probe.
  KtShaderGlobals* sg = CloudProbe(1, 1);
  ASSERT_NE(sg, nullptr);
  std::atomic<int32_t>& flag = TheRuntime().render->abort_flag;
  flag.store(1);
  EXPECT_EQ(KiPointCloudIteratorCreate(sg, KI_POINTCLOUD_BLUE_NOISE, 0.1f), nullptr);
  KiShaderGlobalsDestroy(sg);
  flag.store(0);
  // The refused request does not count as the mesh's first one: with the flag down again, the full
  // 2 x 2 area is sampled.
  EXPECT_NEAR(AreaSum(CloudSamples(1, 1, KI_POINTCLOUD_BLUE_NOISE, 0.1f)), 4.0, 4e-5);
}

// An instance keeps a cloud of its own, in its own place, and frees it with its record.
TEST_F(PointCloudTest, AnInstanceHasItsOwnCloud) {
  KtNode* grid = CloudGrid(2, 2);
  // With the original hidden from every ray, the probe at x = 11 can only meet the instance, which
  // covers x from 10 to 12.
  KiNodeSetByte(grid, "visibility", 0);
  KtNode* copy = KiNode("ginstance");
  KiNodeSetPtr(copy, "node", grid);
  KiNodeSetByte(copy, "visibility", 255);
  KtMatrix m;
  const KtVector by{10, 0, 0};
  KiM4Translation(m, &by);
  KiNodeSetMatrix(copy, "matrix", m);
  Prepare();
  const auto s = CloudSamples(11, 1, KI_POINTCLOUD_BLUE_NOISE, 0.1f);
  ASSERT_FALSE(s.empty());
  EXPECT_NEAR(AreaSum(s), 4.0, 4e-5);
  for (const KtPointCloudSample& p : s) EXPECT_GE(p.position.x, 10 - 1e-4f);
}

}  // namespace
}  // namespace kivrel::testing
