// The mesh leaf tests and hierarchies: the triangle test's own cases, watertight edges of a
// closed irregular mesh, hierarchy hits against a brute-force search in double precision,
// deformation motion, and the lookups from triangles back to corners and polygons.
#include "mesh/mesh_intersect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "accel/bvh.h"
#include "accel/create_accel.h"
#include "core/mem_pool.h"
#include "ki/array.h"
#include "mesh/prepared_mesh.h"
#include "scene/compressed_arrays.h"
#include "scene/packed_idx_reader.h"

namespace kivrel::testing {
namespace {

struct Pool {
  MemPool* pool = MemPoolCreate(1 << 16);
  ~Pool() { MemPoolDestroy(pool); }
  HitList* list(uint32_t capacity = 1, float max_t = 1e30f) {
    return HitListCreate(pool, capacity, max_t, false);
  }
};

// The nearest hit of a ray through an accelerator, prim 0xFFFFFFFF for none.
HitEntry Trace(Accel& accel, TestMesh& m, const IsectRay& ray, Pool& pool) {
  ObjectRef obj = m.ref();
  HitList* hits = pool.list();
  accel.intersect(&obj, &ray, hits);
  if (!hits->count) return HitEntry{INFINITY, 0, 0, 0xFFFFFFFFu, {}};
  return hits->entries()[0];
}

std::unique_ptr<TestMesh> OneTriangle() {
  return MakePreparedMesh({{0, 1, 2}}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}});
}

TEST(MeshTriangleTest, DistanceWeightsAndSides) {
  auto m = OneTriangle();
  const KtPoint* v = m->mesh.vlist;
  const struct {
    KtPoint o;
    KtVector d;
    bool hit;
    float t, u, v;
  } kCases[] = {
      {{0.25f, 0.25f, 1}, {0, 0, -1}, true, 1, 0.25f, 0.25f},
      {{0.25f, 0.25f, -1}, {0, 0, 1}, true, 1, 0.25f, 0.25f},  // no culling
      {{0.5f, 0.25f, 3}, {0, 0, -1}, true, 3, 0.5f, 0.25f},
      {{0.5f, 0.5f, 2}, {0, 0, -2}, true, 1, 0.5f, 0.5f},  // on the long edge; t in units of d
      {{0, 0, 1}, {0, 0, -1}, true, 1, 0, 0},              // through a vertex
      {{-0.25f, 0.25f, 1}, {0, 0, -1}, false, 0, 0, 0},
      {{0.6f, 0.6f, 1}, {0, 0, -1}, false, 0, 0, 0},
      {{-1, 0.25f, 0}, {1, 0, 0}, false, 0, 0, 0},  // in the triangle's plane
  };
  Pool pool;
  for (const auto& c : kCases) {
    const IsectRay ray = MakeMeshRay(c.o, c.d);
    HitList* hits = pool.list();
    ObjectRef obj = m->ref();
    PolyMeshIntersectTriangle(&obj, 0, &ray, hits, v[0], v[1], v[2]);
    ASSERT_EQ(hits->count, c.hit ? 1u : 0u) << c.o.x << " " << c.o.y << " " << c.o.z;
    if (!c.hit) continue;
    EXPECT_EQ(hits->entries()[0].t, c.t);  // a true division: exact for these
    EXPECT_FLOAT_EQ(hits->entries()[0].u, c.u);
    EXPECT_FLOAT_EQ(hits->entries()[0].v, c.v);
  }
}

TEST(MeshTriangleTest, RayLeavingATriangleSkipsOnlyThatTriangleOfThatInstance) {
  // Two triangles stacked along z; the ray starts on triangle 0 of the mesh.
  auto m = MakePreparedMesh({{0, 1, 2}, {3, 4, 5}},
                            {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}});
  MeshPrims prims(&m->mesh);
  BVH<MeshPrims> bvh(&prims);
  Pool pool;
  KtNode parent{};
  KtNode* chain_a[1] = {&parent};
  ObjectRef self = m->ref();
  IsectRay ray = MakeMeshRay({0.2f, 0.2f, 0}, {0, 0, 1});
  ray.self_prim = 0;
  ray.origin_ref = &self;
  ray.mindist = -1;  // would meet its own triangle at t = 0 otherwise
  EXPECT_EQ(Trace(bvh, *m, ray, pool).prim, 1u);
  ObjectRef other = m->ref();  // the same mesh through an instance
  other.parents = chain_a;
  other.depth = 1;
  HitList* hits = pool.list();
  bvh.intersect(&other, &ray, hits);
  ASSERT_EQ(hits->count, 1u);
  EXPECT_EQ(hits->entries()[0].prim, 0u);
}

// A ray that leaves a large quad from a point on its diagonal, starting a hair behind the
// surface (as a hit point near the object's origin may), passes the quad's other half; the
// same mesh still blocks it a little further on, and a ray that does not leave the mesh still
// meets the quad.
TEST(MeshTriangleTest, RayLeavingAFaceFromBehindPassesItsNeighbours) {
  auto m = MakePreparedMesh({{0, 1, 2, 3}, {4, 5, 6, 7}}, {{{-50, -50, 0},
                                                            {50, -50, 0},
                                                            {50, 50, 0},
                                                            {-50, 50, 0},  //
                                                            {-50, -50, 1e-3f},
                                                            {50, -50, 1e-3f},
                                                            {50, 50, 1e-3f},
                                                            {-50, 50, 1e-3f}}});
  MeshPrims prims(&m->mesh);
  BVH<MeshPrims> bvh(&prims);
  Pool pool;
  ObjectRef self = m->ref();
  const struct {
    float x, y, z;
    KtVector d;
  } kCases[] = {
      {-1.54045585e-4f, -1.51084794e-4f, -1e-30f, {0, 0, 1}},       // behind by the smallest step
      {3.45954439e-4f, 3.4891523e-4f, -1.49011568e-8f, {0, 0, 1}},  // behind by the hit's rounding
      {2e-4f, 2e-4f, -1.5e-8f, {0.6f, 0, 0.8f}},
  };
  for (const auto& c : kCases) {
    IsectRay ray = MakeMeshRay({c.x, c.y, c.z}, c.d);
    EXPECT_EQ(Trace(bvh, *m, ray, pool).prim / 2, 0u) << "a ray that does not leave the quad meets it";
    for (uint32_t leaves : {0u, 1u}) {
      ray.self_prim = leaves;
      ray.origin_ref = &self;
      const HitEntry hit = Trace(bvh, *m, ray, pool);
      EXPECT_EQ(hit.prim / 2, 1u) << c.x << " " << c.y << " " << c.z << " leaving triangle " << leaves;
    }
  }
}

TEST(MeshTriangleTest, QuadStopsAfterAFirstTriangleThatEndsTheSearch) {
  // A folded quad: its second triangle lies over its first, nearer to the ray's origin.
  auto m = MakePreparedMesh({{0, 1, 2, 3}}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}}});
  MeshPrims prims(&m->mesh);
  ASSERT_TRUE(create_accel::CommitListOrder(&prims));
  Pool pool;
  IsectRay ray = MakeMeshRay({0.7f, 0.3f, 5}, {0, 0, -1});
  ObjectRef obj = m->ref();
  HitList* hits = pool.list();
  prims.intersectLeaf(0, 1, LeafRay{&obj, &ray, hits, 0, 0, 0});
  ASSERT_EQ(hits->count, 1u);
  EXPECT_EQ(hits->entries()[0].prim, 1u);
  // A shadow ray from a shading point is done with its first opaque hit.
  ray.shadow_from_point = 1;
  hits = pool.list();
  prims.intersectLeaf(0, 1, LeafRay{&obj, &ray, hits, 0, 0, 0});
  ASSERT_EQ(hits->count, 1u);
  EXPECT_EQ(hits->entries()[0].prim, 0u);
  EXPECT_TRUE(hits->done);
}

// Both halves of a quad report their own triangle and the weights of its second and third
// corners, whichever axis the ray runs along.
TEST(MeshTriangleTest, QuadHalvesGiveTheirWeights) {
  auto m = MakePreparedMesh({{0, 1, 2, 3}}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}});
  MeshPrims prims(&m->mesh);
  ASSERT_TRUE(create_accel::CommitListOrder(&prims));
  const struct {
    KtPoint o;
    KtVector d;
    uint32_t prim;
    float u, v;
  } kCases[] = {
      {{0.7f, 0.2f, 1}, {0, 0, -1}, 0, 0.5f, 0.2f},        // (q0, q1, q2): x = u + v, y = v
      {{0.2f, 0.7f, -1}, {0, 0, 1}, 1, 0.2f, 0.5f},        // (q0, q2, q3): x = u, y = u + v
      {{0.7f, 0.2f, 1}, {0.1f, 0.1f, -1}, 0, 0.5f, 0.3f},  // tilted: meets the plane at (0.8, 0.3)
  };
  Pool pool;
  for (const auto& c : kCases) {
    const IsectRay ray = MakeMeshRay(c.o, c.d);
    ObjectRef obj = m->ref();
    HitList* hits = pool.list();
    prims.intersectLeaf(0, 1, LeafRay{&obj, &ray, hits, 0, 0, 0});
    ASSERT_EQ(hits->count, 1u);
    EXPECT_EQ(hits->entries()[0].prim, c.prim);
    EXPECT_NEAR(hits->entries()[0].u, c.u, 1e-6f);
    EXPECT_NEAR(hits->entries()[0].v, c.v, 1e-6f);
  }
}

TEST(MeshTriangleTest, DiagonalOfAQuadIsNeverMissed) {
  auto m = MakePreparedMesh({{0, 1, 2, 3}}, {{{0, 0, 0}, {1, 0, 0.3f}, {1, 1, 0}, {0, 1, -0.2f}}});
  MeshPrims prims(&m->mesh);
  ASSERT_TRUE(create_accel::CommitListOrder(&prims));
  ListAccel<MeshPrims> list(&prims);
  Pool pool;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  for (int i = 0; i < 2000; ++i) {
    const float s = 0.05f + 0.9f * u(rng);
    const IsectRay ray = MakeMeshRay({s, s, 2}, {0.01f * (u(rng) - 0.5f), 0.01f * (u(rng) - 0.5f), -1});
    EXPECT_NE(Trace(list, *m, ray, pool).prim, 0xFFFFFFFFu) << s;
  }
  // A ray exactly through the diagonal meets the quad once, so a transparent quad does not
  // count twice there.
  for (int i = 0; i < 200; ++i) {
    const float s = 0.05f + 0.9f * u(rng);
    const IsectRay ray = MakeMeshRay({s, s, 2}, {0, 0, -1});
    ObjectRef obj = m->ref();
    HitList* hits = pool.list(4);
    hits->collect_all = 1;
    list.intersect(&obj, &ray, hits);
    EXPECT_EQ(hits->count, 1u) << s;
  }
}

// ---- the closed mesh

struct Ball {
  std::unique_ptr<TestMesh> mesh;
  std::vector<KtPoint> verts;
  Faces faces;
  Ball(uint32_t rings, uint32_t segments, uint32_t seed) {
    BumpyBall(rings, segments, seed, verts, faces, 0.15f, true);
    mesh = MakePreparedMesh(faces, {verts});
  }
};

TEST(MeshWatertightTest, RaysAtEveryEdgeFromInsideAllHit) {
  Ball ball(24, 40, 7);
  const PolyMesh& pm = ball.mesh->mesh;
  ASSERT_EQ(pm.face_size, 0);
  ASSERT_GT(pm.num_quads, 0u);
  ASSERT_LT(pm.first_ngon_triangle, pm.num_triangles);
  MeshPrims prims(&ball.mesh->mesh);
  BVH<MeshPrims> bvh(&prims);
  Pool pool;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0, 1);
  uint32_t misses = 0, rays = 0;
  for (int round = 0; rays < 100000; ++round)
    for (uint32_t t = 0; t < pm.num_triangles && rays < 100000; ++t, ++rays) {
      // A point on one of the triangle's edges, quad diagonals included.
      KtPoint v[3];
      TriangleAt(pm, t, 0, v);
      const int e = int(rays % 3);
      const float s = u(rng);
      const KtPoint a = v[e], b = v[(e + 1) % 3];
      const KtPoint target = {a.x + s * (b.x - a.x), a.y + s * (b.y - a.y), a.z + s * (b.z - a.z)};
      const KtPoint o = {0.2f * (u(rng) - 0.5f), 0.2f * (u(rng) - 0.5f), 0.2f * (u(rng) - 0.5f)};
      const IsectRay ray = MakeMeshRay(o, {target.x - o.x, target.y - o.y, target.z - o.z});
      misses += Trace(bvh, *ball.mesh, ray, pool).prim == 0xFFFFFFFFu;
    }
  EXPECT_EQ(misses, 0u);
}

// The ball's faces as triangles only (quads and polygons fanned), or its quads only (an open
// band: the leaves of each kind of mesh read their slots in a way of their own).
Faces OnlyTriangles(const Faces& faces) {
  Faces out;
  for (const auto& f : faces)
    for (size_t i = 1; i + 1 < f.size(); ++i) out.push_back({f[0], f[i], f[i + 1]});
  return out;
}
Faces OnlyQuads(const Faces& faces) {
  Faces out;
  for (const auto& f : faces)
    if (f.size() == 4) out.push_back(f);
  return out;
}

TEST(MeshWatertightTest, HierarchyHitsEqualABruteForceSearch) {
  Ball ball(16, 24, 5);
  const std::unique_ptr<TestMesh> meshes[] = {std::move(ball.mesh),
                                              MakePreparedMesh(OnlyTriangles(ball.faces), {ball.verts}),
                                              MakePreparedMesh(OnlyQuads(ball.faces), {ball.verts})};
  ASSERT_EQ(meshes[1]->mesh.num_quads, 0u);
  ASSERT_EQ(2 * meshes[2]->mesh.num_quads, meshes[2]->mesh.num_triangles);
  for (const auto& mesh : meshes) {
    const PolyMesh& pm = mesh->mesh;
    MeshPrims prims(&mesh->mesh);
    BVH<MeshPrims> bvh(&prims);
    Pool pool;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < 3000; ++i) {
      const KtPoint o = {1.5f * u(rng), 1.5f * u(rng), 1.5f * u(rng)};
      const KtVector d = {u(rng), u(rng), u(rng)};
      const HitEntry hit = Trace(bvh, *mesh, MakeMeshRay(o, d), pool);
      const Exact best = BruteForce(pm, o, d);
      ASSERT_EQ(hit.prim, best.prim) << pm.num_quads << " quads of " << pm.num_triangles << ", ray " << i;
      if (best.prim != 0xFFFFFFFFu) {
        // Float precision, relative to the distance and to the size of the coordinates.
        EXPECT_NEAR(hit.t, best.t, 1e-5 * (best.t + 1 / std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z))) << i;
      }
    }
  }
}

// The ball with its north fan of triangles replaced by one polygon over the same ring.
Faces WithPolygonCap(const Faces& faces, uint32_t segments) {
  Faces out;
  std::vector<uint32_t> cap;
  for (uint32_t s = 0; s < segments; ++s) cap.push_back(1 + s);
  out.push_back(cap);
  for (const auto& f : faces)
    if (f[0] != 0) out.push_back(f);
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kWatertightRays = 200000;
#else
constexpr uint32_t kWatertightRays = 10000000;
#endif

// Rays from near the centre of a closed ball, at the origin and far from it, where a vertex's
// coordinates carry few fractional bits: half of them aimed exactly at a vertex, where the
// edge lines of a whole fan meet, half in random directions. Every one of them must hit the
// ball. The ball has quads, triangles, hexagons and a polygon cap, or only triangles; each
// case traces a sixth of the rays.
struct WatertightCase {
  bool triangles_only;
  float offset;
};

class MeshWatertightFarTest : public ::testing::TestWithParam<WatertightCase> {};

TEST_P(MeshWatertightFarTest, NoRayFromInsideIsLost) {
  constexpr uint32_t kRings = 60, kSegments = 100;
  std::vector<KtPoint> verts;
  Faces faces;
  BumpyBall(kRings, kSegments, 3, verts, faces, 0.05f, true);
  const WatertightCase c = GetParam();
  const KtVector shift = {0.812f * c.offset, -0.377f * c.offset, 0.449f * c.offset};
  for (KtPoint& v : verts) v = {v.x + shift.x, v.y + shift.y, v.z + shift.z};
  const auto mesh =
      MakePreparedMesh(c.triangles_only ? OnlyTriangles(faces) : WithPolygonCap(faces, kSegments), {verts});
  const PolyMesh& pm = mesh->mesh;
  ASSERT_EQ(pm.num_quads == 0, c.triangles_only);
  ASSERT_TRUE(c.triangles_only || pm.first_ngon_triangle < pm.num_triangles);
  MeshPrims prims(&mesh->mesh);
  BVH<MeshPrims> bvh(&prims);
  Pool pool;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::normal_distribution<float> g;
  std::uniform_int_distribution<uint32_t> pick(1, uint32_t(verts.size() - 1));  // vertex 0 is the cap's pole
  uint32_t lost = 0;
  for (uint32_t i = 0; i < kWatertightRays / 6; ++i) {
    const KtPoint o = {shift.x + u(rng), shift.y + u(rng), shift.z + u(rng)};
    KtVector d = {g(rng), g(rng), g(rng)};
    if (i & 1) {
      const KtPoint& v = verts[pick(rng)];
      d = {v.x - o.x, v.y - o.y, v.z - o.z};
    }
    ObjectRef obj = mesh->ref();
    const IsectRay ray = MakeMeshRay(o, d);
    MemPoolPushMark(pool.pool);
    HitList* hits = pool.list();
    bvh.intersect(&obj, &ray, hits);
    lost += hits->count == 0;
    MemPoolPopMark(pool.pool);
  }
  EXPECT_EQ(lost, 0u) << pm.num_quads << " quads of " << pm.num_triangles << " triangles";
}

INSTANTIATE_TEST_SUITE_P(Offsets, MeshWatertightFarTest,
                         ::testing::Values(WatertightCase{false, 0}, WatertightCase{false, 1e3f},
                                           WatertightCase{false, 1e4f}, WatertightCase{true, 0},
                                           WatertightCase{true, 1e3f}, WatertightCase{true, 1e4f}));

// ---- motion

// A grid of n x n quads over [0, 1]^2 at height k^2 in key k.
std::unique_ptr<TestMesh> MovingGrid(uint32_t n, uint32_t keys) {
  const MovingGridGeometry grid(n, keys);
  return MakePreparedMesh(grid.faces, grid.keys);
}

TEST(MeshMotionTest, GridIsHitAtThePiecewiseLinearHeight) {
  const float kTimes[] = {-1, 1};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.001f, 0.999f);
  for (uint32_t keys : {2u, 3u, 4u})
    for (uint32_t n : {1u, 8u}) {
      auto m = MovingGrid(n, keys);
      std::vector<float> samples;
      for (uint32_t k = 0; k < keys; ++k) samples.push_back(kTimes[0] + 2.0f * float(k) / float(keys - 1));
      KtArray times{samples.data(), uint32_t(samples.size()), 1, KI_TYPE_FLOAT, 0};
      m->head.deform_time_samples = &times;
      MeshPrims prims(&m->mesh);
      std::unique_ptr<Accel> accel(n == 1 ? static_cast<Accel*>(new MotionListAccel<MeshPrims>(&prims))
                                          : new BVHMotion<MeshPrims>(&prims));
      if (n == 1) {
        ASSERT_TRUE(create_accel::CommitListOrder(&prims));
      }
      Pool pool;
      std::vector<float> times_to_test = {-1.0f, 0.99999994f, 1.0f, 0.0f};
      for (int i = 0; i < 200; ++i) times_to_test.push_back(2 * u(rng) - 1);
      for (float time : times_to_test) {
        const IsectRay ray = MakeMeshRay({u(rng), u(rng), -10}, {0, 0, 1}, time);
        const HitEntry hit = Trace(*accel, *m, ray, pool);
        ASSERT_NE(hit.prim, 0xFFFFFFFFu) << keys << " keys, time " << time;
        const float s = float(keys - 1) * std::min((time + 1) / 2, 0.999999f);
        const float k = std::floor(std::max(s, 0.0f)), f = s - k;
        const float height = (1 - f) * k * k + f * (k + 1) * (k + 1);
        EXPECT_NEAR(hit.t - 10, height, 1e-4f * (1 + height))
            << keys << " keys, " << n << " quads, time " << time;
      }
    }
}

// ---- shadow rays leaving a smooth surface

TEST(MeshShadowRuleTest, NeighboursWithTheSameShadingNormalLetTheRayPass) {
  // Two quads side by side, then a triangle at their shared corner (vertex 2).
  auto m =
      MakePreparedMesh({{0, 1, 2, 3}, {1, 4, 5, 2}, {2, 5, 6}},
                       {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}, {1.5f, 2, 0.5f}}});
  PolyMesh& pm = m->mesh;
  const uint32_t packed[3] = {PackedNormal(KtVector{0, 0, 1}).code, PackedNormal(KtVector{0, 0, 1}).code,
                              PackedNormal(KtVector{0, 1, 0}).code};
  pm.packed_nlist = const_cast<uint32_t*>(packed);
  pm.num_normals = 3;
  const struct {
    uint32_t flat_quads;
    std::vector<uint32_t> nidxs;  // per corner after the flat quads
    uint32_t origin, hit;
    bool passes;
  } kCases[] = {
      {0, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2}, 4, 5, false},  // a triangle past the mesh
      {0, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2}, 0, 1, true},   // the two halves of quad 0
      {0, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2}, 0, 2, false},  // vertex 1 with normals 0 and 1
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2}, 0, 2, true},   // vertex 1 with normal 0 on both
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2}, 0, 4, false},  // no shared vertex
      {1, {1, 1, 1, 1, 2, 2, 2}, 0, 2, true},               // flat quad's face normal = normal 1
      {1, {2, 2, 2, 2, 2, 2, 2}, 0, 2, false},              // against normal 2
      {1, {1, 1, 1, 1, 2, 2, 2}, 2, 0, true},
  };
  for (const auto& c : kCases) {
    if (c.origin >= pm.num_triangles || c.hit >= pm.num_triangles) {
      EXPECT_FALSE(MeshShadowPassesThrough(&pm, c.origin, c.hit, true));
      continue;
    }
    pm.num_flat_quads = c.flat_quads;
    std::unique_ptr<PackedIdxArray> nidxs(CreatePackedIdxArray(uint32_t(c.nidxs.size()), 2, false));
    for (uint32_t i = 0; i < c.nidxs.size(); ++i) nidxs->set(i, c.nidxs[i]);
    pm.nidxs = nidxs.get();
    EXPECT_EQ(MeshShadowPassesThrough(&pm, c.origin, c.hit, true), c.passes) << c.origin << " " << c.hit;
    // The other winding turns the flat quad's face normal away from the vertex normal.
    if (c.flat_quads && c.origin == 0 && c.passes) {
      EXPECT_FALSE(MeshShadowPassesThrough(&pm, 0, 2, false));
    }
    pm.nidxs = nullptr;
  }
  pm.packed_nlist = nullptr;
  EXPECT_FALSE(MeshShadowPassesThrough(&pm, 0, 1, true));  // without normals the rule is off
}

// ---- lookups

TEST(MeshLookupTest, TrianglesMapBackToTheirCornersAndPolygons) {
  std::vector<KtPoint> verts(40, {0, 0, 0});
  for (uint32_t i = 0; i < verts.size(); ++i) verts[i] = {float(i), float(i * i % 7), 0};
  // Quads only: triangle 5 is the second half of quad 2.
  auto quads = MakePreparedMesh({{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, {verts});
  uint32_t c[3];
  PolyMeshTriangleCorners(&quads->mesh, 5, c);
  EXPECT_EQ(c[0], 8u);
  EXPECT_EQ(c[1], 10u);
  EXPECT_EQ(c[2], 11u);
  // Two quads, three triangles, then a hexagon: triangle 6 is the third 3-corner face.
  auto mixed = MakePreparedMesh(
      {{0, 1, 2}, {3, 4, 5, 6}, {7, 8, 9}, {10, 11, 12, 13}, {14, 15, 16}, {17, 18, 19, 20, 21, 22}},
      {verts});
  const PolyMesh& mm = mixed->mesh;
  ASSERT_EQ(mm.first_tri_triangle, 4u);
  PolyMeshTriangleCorners(&mm, 6, c);
  EXPECT_EQ(c[0], 14u);
  EXPECT_EQ(c[1], 15u);
  EXPECT_EQ(c[2], 16u);
  EXPECT_EQ(PolyMeshTriangleFace(&mm, 6), 4u);
  const struct {
    uint32_t triangle, corners;
  } kPolygons[] = {{0, 4}, {3, 4}, {4, 3}, {6, 3}, {7, 6}, {10, 6}};
  for (const auto& p : kPolygons) {
    MeshTriangle cache;
    TriangleLoadIndices(&mm, p.triangle, &cache);
    KtPoint corners[6];
    ASSERT_EQ(PolyMeshGetPolygon(&cache, corners, 0), p.corners) << p.triangle;
    EXPECT_EQ(corners[0].x, verts[mm.vidxs->get(cache.first_corner)].x);
  }
  // A uniform mesh of hexagons: triangle t belongs to the face at corner 6 (t / 4).
  auto hexes = MakePreparedMesh({{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}}, {verts});
  PolyMeshTriangleCorners(&hexes->mesh, 6, c);
  EXPECT_EQ(c[0], 6u);
  EXPECT_EQ(c[1], 9u);
  EXPECT_EQ(c[2], 10u);
  MeshTriangle cache;
  TriangleLoadIndices(&hexes->mesh, 7, &cache);
  EXPECT_EQ(PolyMeshGetPolygon(&cache, nullptr, 0), 6u);
  EXPECT_EQ(cache.first_corner, 6u);
}

TEST(MeshLookupTest, InlineReaderReadsEveryPackingAsTheArrayDoes) {
  std::mt19937 rng(1);
  for (uint32_t bits = 1; bits <= 32; ++bits) {
    const uint32_t max = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    for (bool restricted : {false, true}) {
      std::unique_ptr<PackedIdxArray> a(CreatePackedIdxArray(1001, max, restricted));
      for (uint32_t i = 0; i < a->count; ++i) a->set(i, uint32_t(rng()) & max);
      const PackedIdxReader r(a.get());
      for (uint32_t i = 0; i < a->count; ++i)
        ASSERT_EQ(r[i], a->get(i)) << "code " << int(a->packing) << " at " << i;
    }
  }
}

TEST(MeshLookupTest, SlotRecordsGiveBackWhatWasPut) {
  // Field widths from the narrowest to the widest, where fields straddle 64-bit words and
  // differences of 32 bits wrap around.
  const struct {
    uint32_t corners, prim_bits, vertex_bits, delta_bits;
    uint32_t prim, v[4];
  } kCases[] = {
      {3, 1, 1, 1, 1, {1, 0, 1, 0}},
      {3, 20, 19, 11, 997999, {499000, 498000, 500023, 0}},
      {4, 19, 19, 11, 123456, {7, 1030, 0, 1}},
      {4, 32, 32, 32, 0xFFFFFFFFu, {0xFFFFFFF0u, 5, 0, 0x80000000u}},
      {3, 32, 17, 32, 3, {131071, 0xFFFFFFFFu, 0, 0}},
  };
  for (const auto& c : kCases) {
    SlotRecords records;
    ASSERT_TRUE(records.make(3, c.corners, c.prim_bits, c.vertex_bits, c.delta_bits));
    const uint32_t zeros[4] = {0, 0, 0, 0};
    records.put(0, 0, zeros);
    records.put(1, c.prim, c.v);
    records.put(2, 0, zeros);
    for (uint32_t slot = 0; slot < 3; ++slot) {
      uint32_t v[4] = {};
      if (c.corners == 3)
        records.vertices<3>(records.at(slot), v);
      else
        records.vertices<4>(records.at(slot), v);
      const uint32_t* want = slot == 1 ? c.v : zeros;
      EXPECT_EQ(records.prim(records.at(slot)), slot == 1 ? c.prim : 0u) << c.prim_bits;
      for (uint32_t k = 0; k < c.corners; ++k) EXPECT_EQ(v[k], want[k]) << c.vertex_bits << " corner " << k;
    }
  }
}

TEST(MeshLookupTest, SlotsNameEveryPrimitiveOnceAfterEachBuild) {
  Ball ball(6, 8, 1);
  MeshPrims prims(&ball.mesh->mesh);
  for (int build = 0; build < 2; ++build) {
    BVH<MeshPrims> bvh(&prims);
    Pool pool;
    Trace(bvh, *ball.mesh, MakeMeshRay({0, 0, 0}, {0, 0, 1}), pool);
    std::vector<bool> seen(prims.count(), false);
    for (uint32_t j = 0; j < prims.count(); ++j) seen[prims.slotPrimitive(j)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), int(prims.count()));
  }
}

// The slots' vertex differences are as wide as the widest in the whole mesh, which the build
// surveys in pieces: here only the last triangle, many pieces after the first, reaches back
// across the vertex array.
TEST(MeshLookupTest, SlotWidthsCoverTheLastPrimitive) {
  constexpr uint32_t kStrip = 20000;
  Faces faces;
  std::vector<KtPoint> points = {{100, 0, 5}};  // vertex 0, of the last triangle only
  for (uint32_t i = 0; i + 1 < kStrip; ++i) {
    const float x = 2.0f * float(i);
    points.insert(points.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
    faces.push_back({3 * i + 1, 3 * i + 2, 3 * i + 3});
  }
  const uint32_t far = uint32_t(points.size());
  points.insert(points.end(), {{101, 0, 5}, {100, 1, 5}});
  faces.push_back({far, far + 1, 0});
  const auto mesh = MakePreparedMesh(faces, {points});
  MeshPrims prims(&mesh->mesh);
  BVH<MeshPrims> bvh(&prims);
  Pool pool;
  const HitEntry hit = Trace(bvh, *mesh, MakeMeshRay({100.25f, 0.25f, 10}, {0, 0, -1}), pool);
  EXPECT_EQ(hit.prim, kStrip - 1);
  EXPECT_FLOAT_EQ(hit.t, 5);
}

}  // namespace
}  // namespace kivrel::testing
