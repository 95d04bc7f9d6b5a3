// The mesh accelerator's figures on a bumpy ball of about a million triangles, each a ratio
// within one run:
//   hit_rate_ratio     closest hits a second of incoherent rays on one thread, over the same
//                      rays through an outside ray tracer in its robust and compact mode
//   build_time_ratio   the hierarchy's build on eight threads over the outside tracer's build
//   bytes_per_triangle what the mesh holds, hierarchy and leaf slots included, bare and with
//                      per-vertex normals and uvs and their index arrays; the outside tracer's
//                      figure is what it allocates for the bare ball, its buffers included
// The comparisons are skipped when the outside tracer is not installed. And of the same ball
// at sixteen times the triangles against the ball itself:
//   time_per_ray_ratio processor time a ray on one thread, at 16x over 1x
//   memory_ratio       what the mesh holds, hierarchy and leaf slots included, 16x over 1x
// And of the ball with two deformation keys (swelling and moving), at random ray times:
//   mrays_per_s        closest hits a second of incoherent rays on one thread
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <barrier>
#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "../tests/mesh/prepared_mesh.h"
#include "accel/accel.h"
#include "core/mem_pool.h"
#include "ki.h"
#include "mesh/polymesh.h"
#include "side_by_side.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A ball with smooth bumps and a little noise: rings of quads between two triangle fans. With
// `split` every quad is split along a diagonal. Faces are kept as their sizes and their corner
// indices one after another, which stays small at tens of millions of faces.
struct BallMesh {
  std::vector<KtPoint> verts;
  std::vector<uint32_t> nsides, vidxs;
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
    for (uint32_t s = 0; s < segments; ++s) face({0, at(1, s), at(1, s + 1)});
    for (uint32_t r = 1; r + 1 < rings; ++r)
      for (uint32_t s = 0; s < segments; ++s) {
        const uint32_t a = at(r, s), b = at(r + 1, s), c = at(r + 1, s + 1), d = at(r, s + 1);
        if (split) {
          face({a, b, c});
          face({a, c, d});
        } else {
          face({a, b, c, d});
        }
      }
    for (uint32_t s = 0; s < segments; ++s) face({south, at(rings - 1, s + 1), at(rings - 1, s)});
  }

  // Calls f(corners, size) for every face in order.
  template <class F>
  void forEachFace(F&& f) const {
    const uint32_t* corners = vidxs.data();
    for (uint32_t n : nsides) {
      f(corners, n);
      corners += n;
    }
  }

 private:
  void face(std::initializer_list<uint32_t> corners) {
    nsides.push_back(uint32_t(corners.size()));
    vidxs.insert(vidxs.end(), corners);
    triangles += uint32_t(corners.size()) - 2;
  }
};

constexpr uint32_t kRings = 500, kSegments = 1000;  // 998,000 triangles

// A "polymesh" node of a ball in a session, prepared as the first ray prepares it: its record
// and its accelerator, whose hierarchy is not built yet.
class BallNode {
 public:
  explicit BallNode(KtNode* node) : node_(node) {}

  Accel& accel() const { return *ShapeDataOf(node_)->accel; }
  ObjectRef ref() const { return ObjectRef{node_, nullptr, 0, 0, nullptr}; }

  // What the mesh holds, as its memory statistics count it, with the hierarchy and its leaf
  // slots.
  double bytes() const { return double(PolyMeshMemoryUsage(node_, nullptr) + accel().memoryUsage()); }
  double bytesPerTriangle() const { return bytes() / double(PolyMeshOf(node_)->num_triangles); }

 private:
  KtNode* node_;
};

// A session holding balls as "polymesh" nodes, prepared before the session's first ray. With
// `shading` each mesh has a normal and a uv per vertex, each with an index array of its own,
// and smooth shading; with `moving` a second deformation key, the ball swollen by a tenth and
// moved by a tenth along x. One session at a time.
class MeshSession {
 public:
  MeshSession(std::initializer_list<const BallMesh*> balls, bool shading, bool moving = false) {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    for (const BallMesh* ball : balls) meshes_.emplace_back(AddBall(*ball, shading, moving));
    KiRender(KI_RENDER_MODE_FREE);
    for (const BallNode& m : meshes_) GetOrCreateAccel(m.ref().node, 0);
  }
  ~MeshSession() { KiEnd(); }
  MeshSession(const MeshSession&) = delete;
  MeshSession& operator=(const MeshSession&) = delete;

  const BallNode& mesh(size_t i = 0) const { return meshes_[i]; }

 private:
  static KtNode* AddBall(const BallMesh& ball, bool shading, bool moving) {
    const uint32_t nv = uint32_t(ball.verts.size()), ni = uint32_t(ball.vidxs.size());
    KtNode* node = KiNode("polymesh");
    KiNodeSetArray(node, "nsides",
                   KiArrayConvert(uint32_t(ball.nsides.size()), 1, KI_TYPE_UINT, ball.nsides.data()));
    KiNodeSetArray(node, "vidxs", KiArrayConvert(ni, 1, KI_TYPE_UINT, ball.vidxs.data()));
    std::vector<KtPoint> keys(ball.verts);
    if (moving)
      for (const KtPoint& p : ball.verts) keys.push_back({1.1f * p.x + 0.1f, 1.1f * p.y, 1.1f * p.z});
    KiNodeSetArray(node, "vlist", KiArrayConvert(nv, moving ? 2 : 1, KI_TYPE_POINT, keys.data()));
    if (!shading) return node;
    std::vector<KtVector> normals;
    std::vector<KtPoint2> uvs;
    for (const KtPoint& p : ball.verts) {
      const float len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
      normals.push_back({p.x / len, p.y / len, p.z / len});
      uvs.push_back({0.5f + std::atan2(p.y, p.x) / 6.2831853f, 0.5f + 0.5f * p.z / len});
    }
    KiNodeSetArray(node, "nlist", KiArrayConvert(nv, 1, KI_TYPE_VECTOR, normals.data()));
    KiNodeSetArray(node, "nidxs", KiArrayConvert(ni, 1, KI_TYPE_UINT, ball.vidxs.data()));
    KiNodeSetArray(node, "uvlist", KiArrayConvert(nv, 1, KI_TYPE_POINT2, uvs.data()));
    KiNodeSetArray(node, "uvidxs", KiArrayConvert(ni, 1, KI_TYPE_UINT, ball.vidxs.data()));
    KiNodeSetBool(node, "smoothing", true);
    return node;
  }

  std::vector<BallNode> meshes_;
};

// Traces each ray with a fresh single-entry list; the number of rays that hit.
uint64_t TraceAll(const BallNode& mesh, std::span<const IsectRay> rays, MemPool* pool) {
  uint64_t hits = 0;
  ObjectRef obj = mesh.ref();
  Accel& accel = mesh.accel();
  for (const IsectRay& r : rays) {
    MemPoolScope scope(pool);
    HitList* list = HitListCreate(pool, 1, 1e30f, false);
    accel.intersect(&obj, &r, list);
    hits += list->count;
  }
  return hits;
}

// One ray into the unbuilt hierarchy from each of `threads` threads at once.
double TimedBuild(const BallNode& mesh, int threads) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      MemPool* mem = MemPoolCreate(4096);
      const IsectRay ray = MakeMeshRay({0, 0, 3}, {0, 0, -1});
      HitList* list = HitListCreate(mem, 1, 1e30f, false);
      ObjectRef obj = mesh.ref();
      start.arrive_and_wait();
      mesh.accel().intersect(&obj, &ray, list);
      MemPoolDestroy(mem);
    });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (std::thread& t : pool) t.join();
  return Seconds(t0, Clock::now());
}

#if KI_BENCH_EMBREE
// The ball in the outside tracer on `threads` threads, as triangles or with its quads kept;
// the build's wall time in *build_seconds.
std::unique_ptr<OutsideScene> OutsideBall(const BallMesh& ball, bool quads, int threads,
                                          double* build_seconds) {
  auto outside = std::make_unique<OutsideScene>(threads);
  RTCGeometry geom = rtcNewGeometry(outside->device(), RTC_GEOMETRY_TYPE_TRIANGLE);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                        3 * sizeof(float), ball.verts.size()));
  for (size_t i = 0; i < ball.verts.size(); ++i) {
    v[3 * i] = ball.verts[i].x;
    v[3 * i + 1] = ball.verts[i].y;
    v[3 * i + 2] = ball.verts[i].z;
  }
  std::vector<uint32_t> tris;
  std::vector<uint32_t> quad_list;
  ball.forEachFace([&](const uint32_t* f, uint32_t n) {
    if (n == 4 && quads)
      quad_list.insert(quad_list.end(), f, f + 4);
    else if (n == 4)
      tris.insert(tris.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
    else
      tris.insert(tris.end(), f, f + 3);
  });
  auto* t = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                           3 * sizeof(uint32_t), tris.size() / 3));
  std::copy(tris.begin(), tris.end(), t);
  outside->attach(geom);
  if (!quad_list.empty()) {
    RTCGeometry q = rtcNewGeometry(outside->device(), RTC_GEOMETRY_TYPE_QUAD);
    rtcSetSharedGeometryBuffer(q, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, v, 0, 3 * sizeof(float),
                               ball.verts.size());
    auto* qi = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(q, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT4,
                                                              4 * sizeof(uint32_t), quad_list.size() / 4));
    std::copy(quad_list.begin(), quad_list.end(), qi);
    outside->attach(q);
  }
  const auto t0 = Clock::now();
  outside->commit();
  *build_seconds = Seconds(t0, Clock::now());
  return outside;
}
#endif

// arg 0: 0 for the ball of triangles, 1 for the ball of quads.
void BM_MeshAgainstOutsideTracer(benchmark::State& state) {
  const bool quads = state.range(0) != 0;
  BallMesh ball(kRings, kSegments, !quads);
  const std::vector<IsectRay> rays = IncoherentRays(1 << 20);
  MemPool* pool = MemPoolCreate(1 << 16);
  double build8 = 0, their_build8 = 0, bytes = 0, shaded_bytes = 0, their_bytes = 0;
  SideBySide times;
  for (auto _ : state) {
    {
      const MeshSession shaded({&ball}, true);  // one session at a time
      TimedBuild(shaded.mesh(), 8);
      shaded_bytes = shaded.mesh().bytesPerTriangle();
    }
    const MeshSession session({&ball}, false);
    const BallNode& mesh = session.mesh();
    build8 += TimedBuild(mesh, 8);
    bytes = mesh.bytesPerTriangle();
#if KI_BENCH_EMBREE
    double their_build = 0;
    OutsideBall(ball, quads, 8, &their_build);
    their_build8 += their_build;
    const std::unique_ptr<OutsideScene> other = OutsideBall(ball, quads, 1, &their_build);
    their_bytes = other->bytes() / ball.triangles;
#else
    const std::unique_ptr<OutsideScene> other;
#endif
    times.trace(
        rays, 1 << 16, [&](std::span<const IsectRay> part) { return TraceAll(mesh, part, pool); },
        other.get());
  }
  MemPoolDestroy(pool);
  const double n = double(state.iterations());
  state.counters["triangles"] = ball.triangles;
  state.counters["build8_s"] = build8 / n;
  state.counters["bytes_per_triangle"] = bytes;
  state.counters["shaded_bytes_per_triangle"] = shaded_bytes;
  times.report(state, rays.size(), n);
  if (their_build8 > 0) {
    state.counters["outside_build8_s"] = their_build8 / n;
    state.counters["build_time_ratio"] = build8 / their_build8;
    state.counters["outside_bytes_per_triangle"] = their_bytes;
  }
}
BENCHMARK(BM_MeshAgainstOutsideTracer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A digest of the closest hits of the rays: primitive, distance and barycentrics, so that two
// builds that make the same tree give the same digest.
uint64_t HitDigest(const BallNode& mesh, std::span<const IsectRay> rays, MemPool* pool) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint32_t v) { h = (h ^ v) * 1099511628211ull; };
  ObjectRef obj = mesh.ref();
  for (const IsectRay& r : rays) {
    MemPoolScope scope(pool);
    HitList* list = HitListCreate(pool, 1, 1e30f, false);
    mesh.accel().intersect(&obj, &r, list);
    if (!list->count) {
      mix(0xFFFFFFFFu);
      continue;
    }
    const HitEntry& e = list->entries()[0];
    mix(e.prim);
    mix(std::bit_cast<uint32_t>(e.t));
    mix(std::bit_cast<uint32_t>(e.u));
    mix(std::bit_cast<uint32_t>(e.v));
  }
  return h;
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The eight-thread build of the ball of triangles alone, our side and the outside tracer's in
// turns, five rounds:
//   build8_s, outside_build8_s  median wall times
//   build_time_ratio            median of the rounds' ratios, ours over theirs
//   hit_digest                  the low 32 bits of a digest of 65,536 rays' closest hits
void BM_MeshBuild(benchmark::State& state) {
  const BallMesh ball(kRings, kSegments, true);
  const std::vector<IsectRay> rays = IncoherentRays(1 << 16);
  MemPool* pool = MemPoolCreate(1 << 16);
  std::vector<double> ours, theirs, ratios;
  uint64_t digest = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const MeshSession session({&ball}, false);
      ours.push_back(TimedBuild(session.mesh(), 8));
      if (round == 0) digest = HitDigest(session.mesh(), rays, pool);
#if KI_BENCH_EMBREE
      double their_build = 0;
      OutsideBall(ball, false, 8, &their_build);
      theirs.push_back(their_build);
      ratios.push_back(ours.back() / their_build);
#endif
    }
  }
  MemPoolDestroy(pool);
  state.counters["build8_s"] = MedianOf(ours);
  state.counters["hit_digest"] = double(digest & 0xFFFFFFFFu);
  if (theirs.empty()) return;
  state.counters["outside_build8_s"] = MedianOf(theirs);
  state.counters["build_time_ratio"] = MedianOf(ratios);
}
BENCHMARK(BM_MeshBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The ball with two deformation keys: rays at random times through its two-key hierarchy.
void BM_MovingMesh(benchmark::State& state) {
  BallMesh ball(kRings, kSegments, true);
  std::vector<IsectRay> rays = IncoherentRays(1 << 19);
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> time(0, 1);
  for (IsectRay& r : rays) r.time = time(rng);
  MemPool* pool = MemPoolCreate(1 << 16);
  double build8 = 0, seconds = 0;
  for (auto _ : state) {
    const MeshSession session({&ball}, false, true);
    const BallNode& mesh = session.mesh();
    build8 += TimedBuild(mesh, 8);
    const double t0 = ThreadSeconds();
    benchmark::DoNotOptimize(TraceAll(mesh, rays, pool));
    seconds += ThreadSeconds() - t0;
  }
  MemPoolDestroy(pool);
  const double n = double(state.iterations());
  state.counters["build8_s"] = build8 / n;
  state.counters["mrays_per_s"] = double(rays.size()) * n / seconds * 1e-6;
}
BENCHMARK(BM_MovingMesh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The ball and the same ball at four times the rings and the segments in one session; both
// trace the same rays, taking turns over slices.
void BM_MeshSixteenTimes(benchmark::State& state) {
  const BallMesh small(kRings, kSegments, true), large(4 * kRings, 4 * kSegments, true);
  const std::vector<IsectRay> rays = IncoherentRays(1 << 19);
  MemPool* pool = MemPoolCreate(1 << 16);
  double small_time = 0, large_time = 0, memory_ratio = 0;
  uint64_t small_hits = 0, large_hits = 0;
  for (auto _ : state) {
    const MeshSession session({&small, &large}, false);
    TimedBuild(session.mesh(0), 8);
    TimedBuild(session.mesh(1), 8);
    memory_ratio = session.mesh(1).bytes() / session.mesh(0).bytes();
    const size_t slice = 1 << 15;
    for (size_t at = 0; at < rays.size(); at += slice) {
      const std::span<const IsectRay> part(rays.data() + at, std::min(slice, rays.size() - at));
      const double t0 = ThreadSeconds();
      small_hits += TraceAll(session.mesh(0), part, pool);
      const double t1 = ThreadSeconds();
      large_hits += TraceAll(session.mesh(1), part, pool);
      large_time += ThreadSeconds() - t1;
      small_time += t1 - t0;
    }
  }
  MemPoolDestroy(pool);
  state.counters["triangles"] = small.triangles;
  state.counters["large_triangles"] = large.triangles;
  state.counters["hits"] = double(small_hits);
  state.counters["large_hits"] = double(large_hits);
  state.counters["time_per_ray_ratio"] = large_time / small_time;
  state.counters["memory_ratio"] = memory_ratio;
}
BENCHMARK(BM_MeshSixteenTimes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The heap the C library's allocator has handed out and not had back, in the whole process.
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd);
}

struct MeshMemory {
  double counted = 0;  // record, arrays, hierarchy and leaf slots, as the statistics count them
  double heap = 0;     // what the heap grew by, from before the session to the built hierarchy
};

MeshMemory BuiltMeshMemory(uint32_t rings, uint32_t segments) {
  const BallMesh ball(rings, segments, true);
  MeshMemory m;
  const double before = HeapInUse();
  {
    const MeshSession session({&ball}, false);
    TimedBuild(session.mesh(0), 8);
    m.heap = HeapInUse() - before;
    m.counted = session.mesh(0).bytes();
  }
  return m;
}

// Sixteen times the triangles may cost at most seventeen times the memory: a ball of 62,500
// triangles against one of 1,000,000, the heap each session holds once the hierarchy is built
// less what a session of a ball of 64 triangles holds.
//   memory_ratio         the large ball's heap over the small one's (target at most 17)
//   counted_ratio        the same for the memory the statistics count
//   small_MB, large_MB, small_bytes_per_triangle, large_bytes_per_triangle, and the counted
//   small_counted_MB, large_counted_MB
void BM_MeshMemoryAt16Times(benchmark::State& state) {
  MeshMemory small, large, empty;
  for (auto _ : state) {
    empty = BuiltMeshMemory(5, 8);
    small = BuiltMeshMemory(126, 250);
    large = BuiltMeshMemory(501, 1000);
  }
  const double small_heap = small.heap - empty.heap, large_heap = large.heap - empty.heap;
  state.counters["memory_ratio"] = large_heap / small_heap;
  state.counters["counted_ratio"] = large.counted / small.counted;
  state.counters["small_counted_MB"] = small.counted / (1 << 20);
  state.counters["large_counted_MB"] = large.counted / (1 << 20);
  state.counters["small_MB"] = small_heap / (1 << 20);
  state.counters["large_MB"] = large_heap / (1 << 20);
  state.counters["small_bytes_per_triangle"] = small_heap / 62500;
  state.counters["large_bytes_per_triangle"] = large_heap / 1000000;
}
BENCHMARK(BM_MeshMemoryAt16Times)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
