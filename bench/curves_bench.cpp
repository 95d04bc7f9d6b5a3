// The curve accelerator's figures on a ball of fur, a million ribbon segments, each a ratio
// within one run:
//   hit_rate_ratio  closest hits a second of incoherent rays on one thread, over the same rays
//                   through an outside ray tracer's flat Bezier curves in its robust and
//                   compact mode
// The comparison is skipped when the outside tracer is not installed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "../tests/curves/test_curves.h"
#include "side_by_side.h"

namespace kivrel::testing {
namespace {

constexpr uint32_t kStrands = 250000;
constexpr uint32_t kPointsPerStrand = 13;  // four Bezier segments

// Strands of length 0.3 growing out of the unit sphere, bending a little, thinning to the tip.
struct Fur {
  std::vector<float> points;  // x, y, z
  std::vector<float> radii;   // per segment end

  Fur() {
    std::mt19937 rng(9);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> u(-1, 1);
    for (uint32_t s = 0; s < kStrands; ++s) {
      float n[3] = {g(rng), g(rng), g(rng)};
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (float& c : n) c /= len;
      const float bend[3] = {u(rng) * 0.1f, u(rng) * 0.1f, u(rng) * 0.1f};
      for (uint32_t i = 0; i < kPointsPerStrand; ++i) {
        const float t = float(i) / float(kPointsPerStrand - 1);
        for (int a = 0; a < 3; ++a) points.push_back(n[a] * (1.0f + 0.3f * t) + bend[a] * t * t);
      }
      for (uint32_t e = 0; e < 5; ++e) radii.push_back(0.004f * (1.0f - 0.2f * float(e)) + 0.0005f);
    }
  }
};

uint64_t TraceAll(TestCurves& c, std::span<const IsectRay> rays, MemPool* pool) {
  uint64_t hits = 0;
  ObjectRef obj = c.ref();
  Accel& accel = c.build();
  for (const IsectRay& r : rays) {
    MemPoolPushMark(pool);
    HitList* list = HitListCreate(pool, 1, 1e30f, false);
    accel.intersect(&obj, &r, list);
    hits += list->count;
    MemPoolPopMark(pool);
  }
  return hits;
}

#if KI_BENCH_EMBREE
// The fur as the outside tracer's flat Bezier curves, with the radius blended as ours blends it.
std::unique_ptr<OutsideScene> OutsideFur(const Fur& fur) {
  auto outside = std::make_unique<OutsideScene>();
  RTCGeometry geom = rtcNewGeometry(outside->device(), RTC_GEOMETRY_TYPE_FLAT_BEZIER_CURVE);
  const size_t nv = fur.points.size() / 3;
  auto* v = static_cast<float*>(
      rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 4 * sizeof(float), nv));
  for (size_t i = 0; i < nv; ++i) {
    const uint32_t strand = uint32_t(i / kPointsPerStrand), at = uint32_t(i % kPointsPerStrand);
    // The radius of the segment end nearest the point, as the ribbons blend it.
    const float r0 = fur.radii[strand * 5 + at / 3], r1 = fur.radii[strand * 5 + (at + 2) / 3];
    const float r = at % 3 == 0 ? r0 : at % 3 == 1 ? (2 * r0 + r1) / 3 : (r0 + 2 * r1) / 3;
    for (int a = 0; a < 3; ++a) v[4 * i + a] = fur.points[3 * i + a];
    v[4 * i + 3] = r;
  }
  const size_t segments = size_t(kStrands) * 4;
  auto* idx = static_cast<uint32_t*>(
      rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT, sizeof(uint32_t), segments));
  for (size_t s = 0; s < segments; ++s) idx[s] = uint32_t((s / 4) * kPointsPerStrand + (s % 4) * 3);
  outside->attach(geom);
  outside->commit();
  return outside;
}
#endif

void BM_RibbonsAgainstOutsideTracer(benchmark::State& state) {
  const Fur fur;
  const std::vector<IsectRay> rays = IncoherentRays(1 << 19, true);
  MemPool* pool = MemPoolCreate(1 << 16);
  SideBySide times;
  for (auto _ : state) {
    TestCurves c(kCurveBezier, kStrands, kPointsPerStrand, 1, fur.points, fur.radii);
    TraceAll(c, std::span<const IsectRay>(rays.data(), 1), pool);  // builds the hierarchy
#if KI_BENCH_EMBREE
    const std::unique_ptr<OutsideScene> other = OutsideFur(fur);
#else
    const std::unique_ptr<OutsideScene> other;
#endif
    times.trace(
        rays, 1 << 15, [&](std::span<const IsectRay> part) { return TraceAll(c, part, pool); }, other.get());
  }
  MemPoolDestroy(pool);
  state.counters["segments"] = double(kStrands) * 4;
  times.report(state, rays.size(), double(state.iterations()));
}
BENCHMARK(BM_RibbonsAgainstOutsideTracer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kivrel::testing
