// The point accelerator's figures on a million spheres of random size in a cube, each a ratio
// within one run:
//   hit_rate_ratio   closest hits a second of incoherent rays on one thread, over the same rays
//                    through an outside ray tracer's sphere points in its robust and compact mode
//   build_s          the hierarchy's build on the first ray, one thread
// The comparison is skipped when the outside tracer is not installed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <span>
#include <vector>

#include "../tests/points/points_fixture.h"

#if KI_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

namespace kivrel::testing {
namespace {

// The calling thread's processor time: the helpers that share the machine slow a wall clock.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

PointsSpec MillionSpheres() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(-1, 1), rad(0.002f, 0.006f);
  PointsSpec s;
  s.mode = kPointsSphere;
  constexpr uint32_t kCount = 1000000;
  s.centres.resize(kCount);
  s.radius.resize(kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    s.centres[i] = {pos(rng), pos(rng), pos(rng)};
    s.radius[i] = rad(rng);
  }
  return s;
}

// From a sphere of radius 3 around the cube toward random points of a slightly larger cube.
std::vector<IsectRay> IncoherentRays(uint32_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> u(-1.1f, 1.1f);
  std::vector<IsectRay> rays(n);
  for (IsectRay& r : rays) {
    KtVector o = {g(rng), g(rng), g(rng)};
    const float len = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
    o = {3 * o.x / len, 3 * o.y / len, 3 * o.z / len};
    r = MakeRay(o, {u(rng) - o.x, u(rng) - o.y, u(rng) - o.z});
  }
  return rays;
}

uint64_t TraceAll(Accel& accel, TestPoints& points, std::span<const IsectRay> rays, MemPool* pool) {
  uint64_t hits = 0;
  ObjectRef obj = points.ref();
  for (const IsectRay& ray : rays) {
    MemPoolPushMark(pool);
    HitList* list = HitListCreate(pool, 1, 1e30f, false);
    accel.intersect(&obj, &ray, list);
    hits += list->count;
    MemPoolPopMark(pool);
  }
  return hits;
}

#if KI_BENCH_EMBREE
struct OutsideTracer {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;

  explicit OutsideTracer(const PointsSpec& s) {
    device = rtcNewDevice("threads=1");
    scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_COMPACT);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_SPHERE_POINT);
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4,
                                                          4 * sizeof(float), s.centres.size()));
    for (size_t i = 0; i < s.centres.size(); ++i) {
      v[4 * i] = s.centres[i].x;
      v[4 * i + 1] = s.centres[i].y;
      v[4 * i + 2] = s.centres[i].z;
      v[4 * i + 3] = s.radius[i];
    }
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    rtcReleaseGeometry(geom);
    rtcCommitScene(scene);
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

void BM_SpherePointsAgainstOutsideTracer(benchmark::State& state) {
  const PointsSpec spec = MillionSpheres();
  const std::vector<IsectRay> rays = IncoherentRays(1 << 20);
  MemPool* pool = MemPoolCreate(1 << 16);
  double ours = 0, theirs = 0, build = 0;
  uint64_t our_hits = 0, their_hits = 0;
  for (auto _ : state) {
    TestPoints points(spec);
    auto accel = points.accel();
    double t0 = ThreadSeconds();
    TraceAll(*accel, points, std::span<const IsectRay>(rays.data(), 1), pool);
    build += ThreadSeconds() - t0;
#if KI_BENCH_EMBREE
    OutsideTracer other(spec);
#endif
    // The two take turns over slices of the rays, so that a change in the machine's load
    // falls on both alike.
    constexpr size_t kSlice = 1 << 16;
    for (size_t at = 0; at < rays.size(); at += kSlice) {
      const std::span<const IsectRay> slice(rays.data() + at, std::min(kSlice, rays.size() - at));
      t0 = ThreadSeconds();
      our_hits += TraceAll(*accel, points, slice, pool);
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
  state.counters["spheres"] = double(spec.centres.size());
  state.counters["mrays_per_s"] = double(rays.size()) * n / ours * 1e-6;
  state.counters["build_s"] = build / n;
  state.counters["hits"] = double(our_hits);
  if (theirs > 0) {
    state.counters["outside_mrays_per_s"] = double(rays.size()) * n / theirs * 1e-6;
    state.counters["outside_hits"] = double(their_hits);
    state.counters["hit_rate_ratio"] = theirs / ours;
  }
}
BENCHMARK(BM_SpherePointsAgainstOutsideTracer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
