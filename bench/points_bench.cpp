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
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "../tests/points/points_fixture.h"
#include "side_by_side.h"

namespace kivrel::testing {
namespace {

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
// The spheres as the outside tracer's sphere points.
std::unique_ptr<OutsideScene> OutsideSpheres(const PointsSpec& s) {
  auto outside = std::make_unique<OutsideScene>();
  RTCGeometry geom = rtcNewGeometry(outside->device(), RTC_GEOMETRY_TYPE_SPHERE_POINT);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4,
                                                        4 * sizeof(float), s.centres.size()));
  for (size_t i = 0; i < s.centres.size(); ++i) {
    v[4 * i] = s.centres[i].x;
    v[4 * i + 1] = s.centres[i].y;
    v[4 * i + 2] = s.centres[i].z;
    v[4 * i + 3] = s.radius[i];
  }
  outside->attach(geom);
  outside->commit();
  return outside;
}
#endif

void BM_SpherePointsAgainstOutsideTracer(benchmark::State& state) {
  const PointsSpec spec = MillionSpheres();
  const std::vector<IsectRay> rays = IncoherentRays(1 << 20);
  MemPool* pool = MemPoolCreate(1 << 16);
  double build = 0;
  SideBySide times;
  for (auto _ : state) {
    TestPoints points(spec);
    auto accel = points.accel();
    const double t0 = ThreadSeconds();
    TraceAll(*accel, points, std::span<const IsectRay>(rays.data(), 1), pool);
    build += ThreadSeconds() - t0;
#if KI_BENCH_EMBREE
    const std::unique_ptr<OutsideScene> other = OutsideSpheres(spec);
#else
    const std::unique_ptr<OutsideScene> other;
#endif
    times.trace(
        rays, 1 << 16, [&](std::span<const IsectRay> part) { return TraceAll(*accel, points, part, pool); },
        other.get());
  }
  MemPoolDestroy(pool);
  const double n = double(state.iterations());
  state.counters["spheres"] = double(spec.centres.size());
  state.counters["build_s"] = build / n;
  times.report(state, rays.size(), n);
}
BENCHMARK(BM_SpherePointsAgainstOutsideTracer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
