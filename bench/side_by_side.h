// What the benchmarks that hold an accelerator against an outside ray tracer share: the
// outside tracer's scene in its robust and compact mode, its closest-hit loop, and the turns in
// which both trace the same rays. Without the outside tracer its side is skipped.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "accel/ray.h"
#include "ki/ray.h"

#if KI_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

namespace kivrel::testing {

// The calling thread's processor time: the work that shares the machine slows a wall clock.
inline double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Camera rays from a sphere of radius 3 around the origin toward random points of the box
// [-1.1, 1.1]^3: most hit what stands in the unit box, in no order. `unit` normalises their
// directions.
inline std::vector<IsectRay> IncoherentRays(uint32_t n, bool unit = false) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> u(-1.1f, 1.1f);
  std::vector<IsectRay> rays(n);
  for (IsectRay& r : rays) {
    KtVector o = {g(rng), g(rng), g(rng)};
    const float len = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
    o = {3 * o.x / len, 3 * o.y / len, 3 * o.z / len};
    KtVector d = {u(rng) - o.x, u(rng) - o.y, u(rng) - o.z};
    const float k = unit ? 1.0f / std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) : 1.0f;
    r.origin = o;
    r.dir = {d.x * k, d.y * k, d.z * k};
    r.type = KI_RAY_CAMERA;
    ComputeReciprocals(&r);
  }
  return rays;
}

#if KI_BENCH_EMBREE
// Attaches triangles (three corner indices each) over the points to one of the outside
// tracer's scenes.
inline void AttachTriangles(RTCDevice device, RTCScene scene, std::span<const KtPoint> points,
                            std::span<const uint32_t> corners) {
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                        3 * sizeof(float), points.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    v[3 * i] = points[i].x;
    v[3 * i + 1] = points[i].y;
    v[3 * i + 2] = points[i].z;
  }
  auto* t = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                           3 * sizeof(uint32_t), corners.size() / 3));
  std::copy(corners.begin(), corners.end(), t);
  rtcCommitGeometry(geom);
  rtcAttachGeometry(scene, geom);
  rtcReleaseGeometry(geom);
}

// One scene of the outside tracer on `threads` threads; geometry is attached, then committed.
class OutsideScene {
 public:
  explicit OutsideScene(int threads = 1) {
    const std::string config = "threads=" + std::to_string(threads);
    device_ = rtcNewDevice(config.c_str());
    rtcSetDeviceMemoryMonitorFunction(device_, CountBytes, this);
    scene_ = rtcNewScene(device_);
    rtcSetSceneFlags(scene_, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_COMPACT);
  }
  ~OutsideScene() {
    rtcReleaseScene(scene_);
    rtcReleaseDevice(device_);
  }
  OutsideScene(const OutsideScene&) = delete;
  OutsideScene& operator=(const OutsideScene&) = delete;

  RTCDevice device() const { return device_; }
  // What the tracer holds for the scene: its hierarchy and the buffers it was given.
  double bytes() const { return double(bytes_); }
  void attach(RTCGeometry geom) {
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene_, geom);
    rtcReleaseGeometry(geom);
  }
  void attachTriangles(std::span<const KtPoint> points, std::span<const uint32_t> corners) {
    AttachTriangles(device_, scene_, points, corners);
  }
  void commit() { rtcCommitScene(scene_); }

  // The number of rays that hit anything.
  uint64_t traceAll(std::span<const IsectRay> rays) const {
    uint64_t hits = 0;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (const IsectRay& r : rays) {
      RTCRayHit rh;
      rh.ray = {r.origin.x, r.origin.y, r.origin.z, r.mindist,   r.dir.x, r.dir.y,
                r.dir.z,    0,          1e30f,      0xFFFFFFFFu, 0,       0};
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(scene_, &context, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    return hits;
  }

  // The number of rays that something blocks; the search ends at the first blocker.
  uint64_t occludedAll(std::span<const IsectRay> rays) const {
    uint64_t blocked = 0;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    for (const IsectRay& r : rays) {
      RTCRay ray = {r.origin.x, r.origin.y, r.origin.z, r.mindist,   r.dir.x, r.dir.y,
                    r.dir.z,    0,          1e30f,      0xFFFFFFFFu, 0,       0};
      rtcOccluded1(scene_, &context, &ray);
      blocked += ray.tfar < 0;
    }
    return blocked;
  }

 private:
  static bool CountBytes(void* self, ssize_t bytes, bool) {
    static_cast<OutsideScene*>(self)->bytes_ += bytes;
    return true;
  }

  RTCDevice device_;
  RTCScene scene_;
  std::atomic<int64_t> bytes_{0};
};
#else
// Not installed: there is nothing to compare with, and no scene is ever made.
class OutsideScene {};
#endif

// Processor time and hits of both sides over the same rays.
struct SideBySide {
  double ours = 0, theirs = 0;
  uint64_t our_hits = 0, their_hits = 0;
  bool occlusion = false;  // the outside tracer asks only whether anything blocks the rays

  // Both trace the rays, taking turns over slices, so that a change in the machine's load falls
  // on both alike. `other` is null without the outside tracer.
  template <class Ours>
  void trace(std::span<const IsectRay> rays, size_t slice, Ours&& our_trace, const OutsideScene* other) {
    for (size_t at = 0; at < rays.size(); at += slice) {
      const std::span<const IsectRay> part(rays.data() + at, std::min(slice, rays.size() - at));
      const double t0 = ThreadSeconds();
      our_hits += our_trace(part);
      ours += ThreadSeconds() - t0;
#if KI_BENCH_EMBREE
      if (!other) continue;
      const double t1 = ThreadSeconds();
      their_hits += occlusion ? other->occludedAll(part) : other->traceAll(part);
      theirs += ThreadSeconds() - t1;
#else
      (void)other;
#endif
    }
  }

  // The rates over `rays` rays a run and `runs` runs, their hit counts and their ratio.
  void report(benchmark::State& state, size_t rays, double runs) const {
    state.counters["mrays_per_s"] = double(rays) * runs / ours * 1e-6;
    state.counters["hits"] = double(our_hits);
    if (theirs <= 0) return;
    state.counters["outside_mrays_per_s"] = double(rays) * runs / theirs * 1e-6;
    state.counters["outside_hits"] = double(their_hits);
    state.counters["hit_rate_ratio"] = theirs / ours;
  }
};

}  // namespace kivrel::testing
