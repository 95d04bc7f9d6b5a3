// Eight threads reach an unbuilt mesh hierarchy at once, share its build and trace random
// rays through it: every hit equals a brute-force search in double precision.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "accel/bvh.h"
#include "core/mem_pool.h"
#include "mesh/mesh_intersect.h"
#include "mesh/prepared_mesh.h"

namespace kivrel::testing {
namespace {

struct Case {
  KtPoint o;
  KtVector d;
  Exact expected;
};

TEST(MeshAccelThreadsTest, SharedBuildGivesTheBruteForceHits) {
  std::vector<KtPoint> verts;
  Faces faces;
  BumpyBall(40, 64, 3, verts, faces, 0.15f, true);
  auto mesh = MakePreparedMesh(faces, {verts});
  // The fixed seed gives the same 800 rays in every run.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<Case> cases(800);
  for (Case& c : cases) {
    c.o = {1.5f * u(rng), 1.5f * u(rng), 1.5f * u(rng)};
    c.d = {u(rng), u(rng), u(rng)};
    // The expected hits are computed before any thread starts; the threads only read them.
    c.expected = BruteForce(mesh->mesh, c.o, c.d);
  }
  for (int threads : {1, 8}) {
    MeshPrims prims(&mesh->mesh);
    // Each round needs a hierarchy of its own, since one already traced by the single thread would
    // leave the eight nothing to build.
    BVH<MeshPrims> bvh(&prims);
    std::barrier start(threads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Each thread takes its hit lists from its own pool, and the scope in the loop gives the
        // memory back after each ray.
        MemPool* mem = MemPoolCreate(1 << 14);
        start.arrive_and_wait();
        // Thread t takes rays t, t + threads and so on, so each ray is traced once.
        for (size_t i = size_t(t); i < cases.size(); i += size_t(threads)) {
          MemPoolScope scope(mem);
          const Case& c = cases[i];
          HitList* hits = HitListCreate(mem, 1, 1e30f, false);
          ObjectRef obj = mesh->ref();
          const IsectRay ray = MakeMeshRay(c.o, c.d);
          bvh.intersect(&obj, &ray, hits);
          const uint32_t prim = hits->count ? hits->entries()[0].prim : 0xFFFFFFFFu;
          // Distances count in lengths of d, so 1 / |d| is one unit of space; it keeps the
          // tolerance from vanishing for hits close to the origin.
          const double scale = c.expected.t + 1 / std::sqrt(c.d.x * c.d.x + c.d.y * c.d.y + c.d.z * c.d.z);
          if (prim != c.expected.prim ||
              (hits->count && std::fabs(hits->entries()[0].t - c.expected.t) > 1e-5 * scale))
            wrong.fetch_add(1);
        }
        MemPoolDestroy(mem);
      });
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0) << threads << " threads";
  }
}

}  // namespace
}  // namespace kivrel::testing
