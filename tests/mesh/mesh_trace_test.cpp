// Meshes traced through the public calls after a free-mode render: the accelerator each mesh
// gets, watertight edges from inside a closed mesh of quads, triangles and polygons, hits
// against a brute-force search, and deformation motion at any time.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "accel/accel.h"
#include "core/stats.h"
#include "ki.h"
#include "mesh/polymesh.h"
#include "mesh/prepared_mesh.h"
#include "trace/shape_record.h"

namespace kivrel::testing {
namespace {

// Builds polymesh nodes, runs a free-mode render to make the scene traceable, then shoots single
// rays and compares what they meet with values worked out in the test. Mesh packs faces and keys
// into node arrays; Probe launches from sg_ and leaves its result in hit_, which the next probe
// reuses. The first ray prepares a mesh, so accelerators and counters are read after a probe.
// Tests that loop over configurations reopen the session to start from an empty scene.
class MeshTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session has to be open before shader globals are made in it; TearDown undoes the steps
    // in reverse.
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
    hit_ = KiShaderGlobals();
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
  }

  // A polymesh node of the faces, with one vertex list per key.
  static KtNode* Mesh(const Faces& faces, const std::vector<std::vector<KtPoint>>& keys) {
    // Faces are flattened in order: {0, 1, 2} and {1, 3, 2} give nsides {3, 3} and vidxs {0, 1, 2,
    // 1, 3, 2}.
    std::vector<uint32_t> nsides, vidxs;
    for (const auto& f : faces) {
      nsides.push_back(uint32_t(f.size()));
      vidxs.insert(vidxs.end(), f.begin(), f.end());
    }
    // Keys are stored whole, one after another, and must be equally long, since the element count
    // is taken from keys[0]: four vertices at two keys are eight points, passed as 4 elements by 2
    // keys.
    std::vector<KtPoint> points;
    for (const auto& k : keys) points.insert(points.end(), k.begin(), k.end());
    KtNode* node = KiNode("polymesh");
    KiNodeSetArray(node, "nsides", KiArrayConvert(uint32_t(nsides.size()), 1, KI_TYPE_UINT, nsides.data()));
    KiNodeSetArray(node, "vidxs", KiArrayConvert(uint32_t(vidxs.size()), 1, KI_TYPE_UINT, vidxs.data()));
    KiNodeSetArray(
        node, "vlist",
        KiArrayConvert(uint32_t(keys[0].size()), uint8_t(keys.size()), KI_TYPE_POINT, points.data()));
    return node;
  }

  // The nearest hit, or false.
  bool Probe(KtPoint origin, KtVector dir, float time = 0) {
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    ray.time = time;
    return KiTraceProbe(&ray, hit_);
  }

  // The figures of the summed statistics that meshes add to.
  struct Figures {
    TessRecord tess;
    GeometryRecord row;
    uint64_t unique_triangles, accel_memory;
    uint32_t accel_bvh;
    LargestMeshes::Entry largest;
  };
  static Figures Stats() {
    // The figures are copied into f before the summed record is destroyed. The counters keep
    // running, which is why the statistics test compares two snapshots.
    ThreadStats* sum = SumAllThreadStats();
    const Figures f = {sum->tessellation[TessRecord::kPolymeshes],
                       sum->geometry[GeometryRecord::kPolymeshes],
                       sum->unique_triangles,
                       sum->accel_memory,
                       sum->accel_bvh,
                       sum->largest_meshes.entries[0]};
    ThreadStats::destroy(sum);
    return f;
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

TEST_F(MeshTraceTest, EachMeshGetsTheAcceleratorOfItsPrimitivesAndKeys) {
  // Corners of the unit square. Indices 0, 1, 2 cover the half with x + y < 1, so the ray at
  // (0.25, 0.25) meets face 0 in every case below.
  const std::vector<KtPoint> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  auto lifted = [&](float dz) {
    std::vector<KtPoint> p = tri;
    for (KtPoint& q : p) q.z += dz;
    return p;
  };
  const struct {
    Faces faces;
    uint32_t keys;
    const char* accel;
  } kCases[] = {
      {{{0, 1, 2}}, 1, "list"},
      {{{0, 1, 3, 2}}, 1, "list"},  // one quad is one primitive
      {{{0, 1, 3, 2}}, 2, "list"},
      {{{0, 1, 2}, {1, 3, 2}}, 1, "bvh4"},
      {{{0, 1, 2}, {1, 3, 2}}, 2, "bvh4_motion"},
      {{{0, 1, 2}, {1, 3, 2}}, 4, "bvh4_motion3p"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.accel);
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    std::vector<std::vector<KtPoint>> keys;
    for (uint32_t k = 0; k < c.keys; ++k) keys.push_back(lifted(0.01f * float(k)));
    KtNode* node = Mesh(c.faces, keys);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ASSERT_TRUE(Probe({0.25f, 0.25f, 5}, {0, 0, -1}));
    EXPECT_EQ(hit_->object, node);
    const KtShapeData* data = ShapeDataOf(node);
    ASSERT_NE(data->accel, nullptr);
    EXPECT_STREQ(data->accel->name(), c.accel);
    // A lone quad is one face but two triangles; the other cases hold triangles alone, so their
    // face count is the expected number.
    EXPECT_EQ(PolyMeshTriangleCount(node),
              c.faces.size() == 1 && c.faces[0].size() == 4 ? 2u : c.faces.size());
  }
}

TEST_F(MeshTraceTest, ATriangleListWithoutFaceSizesIsHit) {
  const uint32_t vidxs[6] = {0, 1, 2, 1, 3, 2};
  const KtPoint vlist[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  KtNode* node = KiNode("polymesh");
  KiNodeSetArray(node, "vidxs", KiArrayConvert(6, 1, KI_TYPE_UINT, vidxs));
  KiNodeSetArray(node, "vlist", KiArrayConvert(4, 1, KI_TYPE_POINT, vlist));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // 0.75 + 0.75 is greater than 1, which puts the ray beyond the shared diagonal, in the second
  // triangle. The indices thus have to be cut into threes without nsides.
  ASSERT_TRUE(Probe({0.75f, 0.75f, 5}, {0, 0, -1}));
  EXPECT_EQ(hit_->object, node);
  EXPECT_EQ(hit_->prim_id, 1u);
}

TEST_F(MeshTraceTest, AMeshWithoutVisibleFacesIsNeverHit) {
  KtNode* node = Mesh({{0, 1, 2}}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}});
  KiNodeDeclare(node, "face_visibility", "uniform BOOL");
  const bool hidden = false;
  KiNodeSetArray(node, "face_visibility", KiArrayConvert(1, 1, KI_TYPE_BOOLEAN, &hidden));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The first ray finds the mesh unprepared, the second finds what that preparation left; both
  // have to miss.
  EXPECT_FALSE(Probe({0.25f, 0.25f, 5}, {0, 0, -1}));
  EXPECT_FALSE(Probe({0.25f, 0.25f, 5}, {0, 0, -1}));
}

TEST_F(MeshTraceTest, APreparedMeshIsCountedInTheStatistics) {
  KtNode* node =
      Mesh({{0, 1, 2}, {1, 3, 2}, {4, 5, 6, 7}},
           {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}});
  KiNodeSetStr(node, "name", "three_faces");
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // Taken between the render and the first ray, so the differences cover the preparation of this
  // one mesh: two triangles and a quad are 3 elements and 2 + 2 = 4 triangles.
  const Figures before = Stats();
  ASSERT_TRUE(Probe({0.25f, 0.25f, 5}, {0, 0, -1}));
  const Figures after = Stats();
  EXPECT_EQ(after.tess.objects - before.tess.objects, 1u);
  EXPECT_EQ(after.tess.triangles - before.tess.triangles, 4u);
  EXPECT_EQ(after.tess.elements - before.tess.elements, 3u);
  EXPECT_EQ(after.unique_triangles - before.unique_triangles, 4u);
  EXPECT_EQ(after.row.hit - before.row.hit, 1u);
  EXPECT_GT(after.row.memory_freed, before.row.memory_freed);
  EXPECT_GT(after.row.memory_added, before.row.memory_added);
  EXPECT_EQ(after.accel_bvh - before.accel_bvh, 1u);
  EXPECT_GT(after.accel_memory, before.accel_memory);  // the primitive order at least
  EXPECT_EQ(after.largest.triangles, 4u);
  EXPECT_STREQ(after.largest.name.c_str(), "three_faces");
  EXPECT_EQ(PolyMeshTriangleCount(node), 4u);
}

// ---- the closed mesh

TEST_F(MeshTraceTest, RaysFromInsideAtEveryEdgeHitAndRandomRaysFindTheNearestTriangle) {
  std::vector<KtPoint> verts;
  Faces faces;
  BumpyBall(30, 48, 21, verts, faces, 0.15f, true);
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    KiNodeSetInt(KiUniverseGetOptions(), "threads", threads);
    KtNode* node = Mesh(faces, {verts});
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0, 1);
    uint32_t misses = 0;
    for (uint32_t ray = 0; ray < 100000; ++ray) {
      // The face changes with each ray, the edge after a full pass over the faces: with F faces,
      // ray F + 2 aims at edge 1 of face 2. The modulo keeps the edge number within the polygon's
      // corners.
      const auto& f = faces[ray % faces.size()];
      const uint32_t e = (ray / uint32_t(faces.size())) % uint32_t(f.size());
      const KtPoint a = verts[f[e]], b = verts[f[(e + 1) % f.size()]];
      const float s = u(rng);
      const KtPoint target = {a.x + s * (b.x - a.x), a.y + s * (b.y - a.y), a.z + s * (b.z - a.z)};
      // The origin stays within 0.1 of the centre on each axis. The target lies on an edge, where
      // a gap between neighbouring faces would let the ray out.
      const KtPoint o = {0.2f * (u(rng) - 0.5f), 0.2f * (u(rng) - 0.5f), 0.2f * (u(rng) - 0.5f)};
      misses += !Probe(o, {target.x - o.x, target.y - o.y, target.z - o.z});
    }
    EXPECT_EQ(misses, 0u);

    const PolyMesh* mesh = PolyMeshOf(node);
    std::uniform_real_distribution<float> v(-1, 1);
    for (int i = 0; i < 1000; ++i) {
      const KtPoint o = {1.5f * v(rng), 1.5f * v(rng), 1.5f * v(rng)};
      KtVector d = {v(rng), v(rng), v(rng)};
      const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      d = {d.x / len, d.y / len, d.z / len};
      const bool hit = Probe(o, d);
      const Exact best = BruteForce(*mesh, o, d, 1e-6);
      ASSERT_EQ(hit, best.prim != 0xFFFFFFFFu) << i;
      if (!hit) continue;
      EXPECT_EQ(hit_->prim_id, best.prim) << i;
      EXPECT_NEAR(hit_->ray_length, best.t, 1e-5 * (best.t + 1)) << i;
    }
  }
}

// ---- motion

TEST_F(MeshTraceTest, AMovingGridIsHitAtThePiecewiseLinearHeightAtAnyTime) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.001f, 0.999f);
  for (uint32_t keys : {2u, 3u, 4u})
    for (uint32_t n : {1u, 6u}) {
      SCOPED_TRACE(::testing::Message() << keys << " keys, " << n * n << " quads");
      KiEnd();
      KiBegin();
      KiMsgSetConsoleFlags(KI_LOG_ERRORS);
      const MovingGridGeometry grid(n, keys);
      KtNode* node = Mesh(grid.faces, grid.keys);
      const float samples[2] = {-1, 1};
      KiNodeSetArray(node, "deform_time_samples", KiArrayConvert(2, 1, KI_TYPE_FLOAT, samples));
      ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
      std::vector<float> times = {-1.0f, 0.99999994f, 1.0f, 0.0f, -0.5f};
      for (int i = 0; i < 100; ++i) times.push_back(2 * u(rng) - 1);
      for (float time : times) {
        ASSERT_TRUE(Probe({u(rng), u(rng), -10}, {0, 0, 1}, time)) << time;
        // Maps time -1 to 1 onto 0 to keys - 1. The cap keeps time 1 in the last interval: with 3
        // keys s is 1.999998, so k = 1 rather than 2, which has no following key.
        const float s = float(keys - 1) * std::min((time + 1) / 2, 0.999999f);
        const float k = std::floor(std::max(s, 0.0f)), f = s - k;
        // Key k lies at height k * k, with linear blending between keys. With 4 keys at time 0, s
        // = 1.5 gives 0.5 * 1 + 0.5 * 4 = 2.5, not the 2.25 of a smooth parabola.
        const float height = (1 - f) * k * k + f * (k + 1) * (k + 1);
        EXPECT_NEAR(float(hit_->ray_length) - 10, height, 1e-4f * (1 + height)) << time;
      }
    }
}

}  // namespace
}  // namespace kivrel::testing
