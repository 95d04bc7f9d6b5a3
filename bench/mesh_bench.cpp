// The mesh accelerator's figures on a bumpy ball of about a million triangles, each a ratio
// within one run:
//   hit_rate_ratio     closest hits a second of incoherent rays on one thread, over the same
//                      rays through an outside ray tracer in its robust and compact mode
//   build_time_ratio   the hierarchy's build on eight threads over the outside tracer's build
//   bytes_per_triangle what the mesh holds, hierarchy and primitive order included, bare and
//                      with per-vertex normals and uvs and their index arrays
// The comparisons are skipped when the outside tracer is not installed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "../tests/mesh/prepared_mesh.h"
#include "accel/bvh.h"
#include "core/mem_pool.h"
#include "mesh/mesh_intersect.h"

#if KI_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

namespace kivrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The calling thread's processor time: the helpers that share the machine slow a wall clock.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// A ball with smooth bumps and a little noise: rings of quads between two triangle fans. With
// `triangles` every quad is split along a diagonal.
struct BallMesh {
  std::vector<KtPoint> verts;
  Faces faces;
  uint32_t triangles = 0;

  BallMesh(uint32_t rings, uint32_t segments, bool split) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> noise(-0.004f, 0.004f);
    const double pi = 3.14159265358979323846;
    auto point = [&](double th, double ph) {
      const double r = 1 + 0.08 * std::sin(9 * th) * std::cos(11 * ph) + noise(rng);
      return KtPoint{float(r * std::sin(th) * std::cos(ph)), float(r * std::sin(th) * std::sin(ph)),
                     float(r * std::cos(th))};
    };
    verts.push_back(point(0, 0));
    for (uint32_t r = 1; r < rings; ++r)
      for (uint32_t s = 0; s < segments; ++s) verts.push_back(point(pi * r / rings, 2 * pi * s / segments));
    verts.push_back(point(pi, 0));
    const uint32_t south = uint32_t(verts.size() - 1);
    auto at = [&](uint32_t r, uint32_t s) { return 1 + (r - 1) * segments + s % segments; };
    for (uint32_t s = 0; s < segments; ++s) faces.push_back({0, at(1, s), at(1, s + 1)});
    for (uint32_t r = 1; r + 1 < rings; ++r)
      for (uint32_t s = 0; s < segments; ++s) {
        const uint32_t a = at(r, s), b = at(r + 1, s), c = at(r + 1, s + 1), d = at(r, s + 1);
        if (split) {
          faces.push_back({a, b, c});
          faces.push_back({a, c, d});
        } else {
          faces.push_back({a, b, c, d});
        }
      }
    for (uint32_t s = 0; s < segments; ++s) faces.push_back({south, at(rings - 1, s + 1), at(rings - 1, s)});
    for (const auto& f : faces) triangles += uint32_t(f.size()) - 2;
  }
};

constexpr uint32_t kRings = 500, kSegments = 1000;  // 998,000 triangles

// Rays from a sphere around the ball toward random points of its box: most hit, in no order.
std::vector<IsectRay> IncoherentRays(uint32_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> u(-1.1f, 1.1f);
  std::vector<IsectRay> rays(n);
  for (IsectRay& r : rays) {
    KtVector o = {g(rng), g(rng), g(rng)};
    const float len = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
    o = {3 * o.x / len, 3 * o.y / len, 3 * o.z / len};
    r = MakeMeshRay(o, {u(rng) - o.x, u(rng) - o.y, u(rng) - o.z});
  }
  return rays;
}

// Traces each ray with a fresh single-entry list; the number of rays that hit.
uint64_t TraceAll(Accel& accel, TestMesh& mesh, std::span<const IsectRay> rays, MemPool* pool) {
  uint64_t hits = 0;
  ObjectRef obj = mesh.ref();
  for (const IsectRay& r : rays) {
    MemPoolScope scope(pool);
    HitList* list = HitListCreate(pool, 1, 1e30f, false);
    accel.intersect(&obj, &r, list);
    hits += list->count;
  }
  return hits;
}

// One ray into the unbuilt hierarchy from each of `threads` threads at once.
double TimedBuild(Accel& accel, TestMesh& mesh, int threads) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      MemPool* mem = MemPoolCreate(4096);
      const IsectRay ray = MakeMeshRay({0, 0, 3}, {0, 0, -1});
      HitList* list = HitListCreate(mem, 1, 1e30f, false);
      ObjectRef obj = mesh.ref();
      start.arrive_and_wait();
      accel.intersect(&obj, &ray, list);
      MemPoolDestroy(mem);
    });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (std::thread& t : pool) t.join();
  return Seconds(t0, Clock::now());
}

uint64_t PackedBytes(uint32_t count, uint32_t max) {
  return sizeof(PackedIdxArray) + PackedIdxArrayDataSize(count, ChoosePackedIdxCode(max, false));
}

// What the prepared mesh holds, as the mesh's memory statistics count it, with its hierarchy
// and primitive order: vertices, vertex indices, the identity per-face uniform indices; with
// `shading` also packed per-vertex normals and uvs (4 bytes each) with index arrays of their own.
double BytesPerTriangle(const PolyMesh& m, const Accel& accel, bool shading) {
  const uint32_t corners = m.vidxs->count;
  uint64_t bytes = sizeof(PolyMesh) + uint64_t(m.num_vertices) * 12 +
                   PackedBytes(corners, m.num_vertices - 1) + PackedBytes(m.num_polygons, m.num_polygons - 1);
  if (shading) bytes += 2 * (uint64_t(m.num_vertices) * 4 + PackedBytes(corners, m.num_vertices - 1));
  bytes += accel.memoryUsage() + uint64_t(m.num_triangles - m.num_quads) * 4;
  return double(bytes) / double(m.num_triangles);
}

#if KI_BENCH_EMBREE
struct OutsideTracer {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  double build_seconds = 0;

  OutsideTracer(const BallMesh& ball, bool quads, int threads) {
    const std::string config = "threads=" + std::to_string(threads);
    device = rtcNewDevice(config.c_str());
    scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_COMPACT);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                          3 * sizeof(float), ball.verts.size()));
    for (size_t i = 0; i < ball.verts.size(); ++i) {
      v[3 * i] = ball.verts[i].x;
      v[3 * i + 1] = ball.verts[i].y;
      v[3 * i + 2] = ball.verts[i].z;
    }
    std::vector<uint32_t> tris;
    std::vector<uint32_t> quad_list;
    for (const auto& f : ball.faces) {
      if (f.size() == 4 && quads)
        quad_list.insert(quad_list.end(), f.begin(), f.end());
      else if (f.size() == 4)
        tris.insert(tris.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
      else
        tris.insert(tris.end(), f.begin(), f.end());
    }
    auto* t = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                             3 * sizeof(uint32_t), tris.size() / 3));
    std::copy(tris.begin(), tris.end(), t);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    rtcReleaseGeometry(geom);
    if (!quad_list.empty()) {
      RTCGeometry q = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_QUAD);
      rtcSetSharedGeometryBuffer(q, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, v, 0, 3 * sizeof(float),
                                 ball.verts.size());
      auto* qi = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(q, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT4,
                                                                4 * sizeof(uint32_t), quad_list.size() / 4));
      std::copy(quad_list.begin(), quad_list.end(), qi);
      rtcCommitGeometry(q);
      rtcAttachGeometry(scene, q);
      rtcReleaseGeometry(q);
    }
    const auto t0 = Clock::now();
    rtcCommitScene(scene);
    build_seconds = Seconds(t0, Clock::now());
  }
  ~OutsideTracer() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }

  uint64_t traceAll(std::span<const IsectRay> rays) const {
    uint64_t hits = 0;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (const IsectRay& r : rays) {
      RTCRayHit rh;
      rh.ray = {r.origin.x, r.origin.y, r.origin.z, 0,           r.dir.x, r.dir.y,
                r.dir.z,    0,          1e30f,      0xFFFFFFFFu, 0,       0};
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(scene, &context, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    return hits;
  }
};
#endif

// arg 0: 0 for the ball of triangles, 1 for the ball of quads.
void BM_MeshAgainstOutsideTracer(benchmark::State& state) {
  const bool quads = state.range(0) != 0;
  BallMesh ball(kRings, kSegments, !quads);
  const std::vector<IsectRay> rays = IncoherentRays(1 << 20);
  MemPool* pool = MemPoolCreate(1 << 16);
  double ours = 0, build8 = 0, theirs = 0, their_build8 = 0, bytes = 0, shaded_bytes = 0;
  uint64_t our_hits = 0, their_hits = 0;
  for (auto _ : state) {
    auto mesh = MakePreparedMesh(ball.faces, {ball.verts});
    MeshPrims prims(&mesh->mesh);
    BVH<MeshPrims> bvh(&prims);
    build8 += TimedBuild(bvh, *mesh, 8);
    bytes = BytesPerTriangle(mesh->mesh, bvh, false);
    shaded_bytes = BytesPerTriangle(mesh->mesh, bvh, true);
#if KI_BENCH_EMBREE
    {
      OutsideTracer other(ball, quads, 8);
      their_build8 += other.build_seconds;
    }
    OutsideTracer other(ball, quads, 1);
#endif
    // The two take turns over slices of the rays, so that a change in the machine's load
    // falls on both alike.
    constexpr size_t kSlice = 1 << 16;
    for (size_t at = 0; at < rays.size(); at += kSlice) {
      const std::span<const IsectRay> slice(rays.data() + at, std::min(kSlice, rays.size() - at));
      double t0 = ThreadSeconds();
      our_hits += TraceAll(bvh, *mesh, slice, pool);
      ours += ThreadSeconds() - t0;
#if KI_BENCH_EMBREE
      t0 = ThreadSeconds();
      their_hits += other.traceAll(slice);
      theirs += ThreadSeconds() - t0;
#endif
    }
  }
  MemPoolDestroy(pool);
  const double n = double(state.iterations());
  state.counters["triangles"] = ball.triangles;
  state.counters["mrays_per_s"] = double(rays.size()) * n / ours * 1e-6;
  state.counters["build8_s"] = build8 / n;
  state.counters["bytes_per_triangle"] = bytes;
  state.counters["shaded_bytes_per_triangle"] = shaded_bytes;
  state.counters["hits"] = double(our_hits);
  if (theirs > 0) {
    state.counters["outside_mrays_per_s"] = double(rays.size()) * n / theirs * 1e-6;
    state.counters["outside_build8_s"] = their_build8 / n;
    state.counters["outside_hits"] = double(their_hits);
    state.counters["hit_rate_ratio"] = theirs / ours;
    state.counters["build_time_ratio"] = build8 / their_build8;
  }
}
BENCHMARK(BM_MeshAgainstOutsideTracer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
