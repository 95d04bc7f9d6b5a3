// A points record made by hand, as initialisation leaves it, with a node that carries the
// shape head the hit rules and key times read; and the ray helpers of the points tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "accel/accel.h"
#include "accel/hit_list.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "ki/array.h"
#include "points/points.h"
#include "points/points_accel.h"
#include "scene/node.h"
#include "shapes/shape_common.h"

namespace kivrel::testing {

struct PointsSpec {
  uint8_t mode = kPointsSphere;
  std::vector<KtPoint> centres;  // num_keys runs of n points
  uint32_t keys = 1;
  std::vector<float> radius;  // 1 or n elements a key
  uint32_t radius_keys = 1;
  std::vector<float> aspect{1.0f};
  std::vector<float> rotation{0.0f};
  float step_size = 0;
};

class TestPoints {
 public:
  explicit TestPoints(const PointsSpec& s, bool opaque = true) {
    head_.sidedness = 0xFF;
    head_.visibility = 0xFF;
    head_.flags = opaque ? KI_SHAPE_FLAG_OPAQUE : 0;
    node_.values = &head_;
    node_.entry_index = 0xFFFFFFFFu;
    const uint32_t n = uint32_t(s.centres.size() / s.keys);
    if (s.keys > 1) {
      std::vector<float> times(s.keys);
      for (uint32_t k = 0; k < s.keys; ++k) times[k] = float(k) / float(s.keys - 1);
      head_.deform_time_samples = KiArrayConvert(s.keys, 1, KI_TYPE_FLOAT, times.data());
    }
    d_.node = &node_;
    d_.num_points = n;
    d_.num_keys = s.keys;
    d_.step_size = s.step_size;
    d_.points = KiArrayConvert(n, uint8_t(s.keys), KI_TYPE_POINT, s.centres.data());
    const uint32_t rn = uint32_t(s.radius.size() / s.radius_keys);
    d_.radius = KiArrayConvert(rn, uint8_t(s.radius_keys), KI_TYPE_FLOAT, s.radius.data());
    d_.aspect = KiArrayConvert(uint32_t(s.aspect.size()), 1, KI_TYPE_FLOAT, s.aspect.data());
    d_.rotation = KiArrayConvert(uint32_t(s.rotation.size()), 1, KI_TYPE_FLOAT, s.rotation.data());
    const uint32_t splats = s.keys > 2 ? s.keys : 2;
    d_.radius_splat = static_cast<float(*)[4]>(AllocAligned(splats * 16, 16));
    for (uint32_t k = 0; k < splats; ++k)
      for (float& lane : d_.radius_splat[k]) lane = s.radius[k < s.radius_keys ? k * rn : 0];
    d_.mode = s.mode;
    d_.radius_count = rn;
    d_.kind = s.mode == kPointsQuad     ? kPointsKindQuad
              : s.mode == kPointsSphere ? (rn == 1 ? kPointsKindSphereOneRadius : kPointsKindSphere)
                                        : (rn == 1 ? kPointsKindDiskOneRadius : kPointsKindDisk);
  }
  ~TestPoints() {
    for (KtArray* a : {d_.points, d_.radius, d_.aspect, d_.rotation, head_.deform_time_samples})
      KiArrayDestroy(a);
    FreeAligned(d_.packets);
    FreeAligned(d_.motion_packets);
    FreeAligned(d_.radius_splat);
  }
  TestPoints(const TestPoints&) = delete;
  TestPoints& operator=(const TestPoints&) = delete;

  PointsData& record() { return d_; }
  ObjectRef ref() { return ObjectRef{&node_, nullptr, 0, 0, nullptr}; }
  std::unique_ptr<Accel> accel() { return std::unique_ptr<Accel>(PointsAccelOver(&d_)); }

 private:
  KtShapeValueHead head_{};
  KtNode node_{};
  PointsData d_{};
};

inline IsectRay MakeRay(KtPoint o, KtVector d, float time = 0) {
  IsectRay r;
  r.origin = o;
  r.dir = d;
  r.time = time;
  r.type = KI_RAY_CAMERA;
  ComputeReciprocals(&r);
  return r;
}

struct Pool {
  MemPool* pool = MemPoolCreate(1 << 16);
  ~Pool() { MemPoolDestroy(pool); }
};

// The nearest hit, t infinite for none.
inline HitEntry Nearest(Accel& accel, TestPoints& p, const IsectRay& ray, Pool& pool) {
  MemPoolPushMark(pool.pool);
  HitList* hits = HitListCreate(pool.pool, 1, INFINITY, false);
  ObjectRef obj = p.ref();
  accel.intersect(&obj, &ray, hits);
  const HitEntry e = hits->count ? hits->entries()[0] : HitEntry{INFINITY, 0, 0, ~0u, {}};
  MemPoolPopMark(pool.pool);
  return e;
}

// The share of the square [-1, 1]^2 that rays along -z from z = 0 find covered, on a grid of
// side x side rays; shutter times spread over [0, 1) by a second stratification when timed.
inline double CoveredShare(Accel& accel, TestPoints& p, uint32_t side, bool timed = false) {
  Pool pool;
  uint64_t covered = 0;
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) {
      const float px = -1 + 2 * (x + 0.5f) / float(side), py = -1 + 2 * (y + 0.5f) / float(side);
      const float time = timed ? float((x * 7 + y * 13) % 64 + 0.5f) / 64.0f : 0.0f;
      covered += std::isfinite(Nearest(accel, p, MakeRay({px, py, 0}, {0, 0, -1}, time), pool).t);
    }
  return double(covered) / (double(side) * side);
}

// Random spheres in a box in front of the origin, each key moved a little.
inline PointsSpec RandomSpheres(uint32_t n, uint32_t keys, bool one_radius, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-1, 1), rad(0.002f, 0.03f), step(-0.05f, 0.05f);
  PointsSpec s;
  s.mode = kPointsSphere;
  s.keys = keys;
  s.centres.resize(size_t(n) * keys);
  for (uint32_t i = 0; i < n; ++i) {
    s.centres[i] = {pos(rng), pos(rng), pos(rng) - 3};
    for (uint32_t k = 1; k < keys; ++k) {
      const KtPoint& c = s.centres[size_t(k - 1) * n + i];
      s.centres[size_t(k) * n + i] = {c.x + step(rng), c.y + step(rng), c.z + step(rng)};
    }
  }
  if (one_radius) {
    s.radius = {0.02f};
  } else {
    s.radius.resize(n);
    for (float& r : s.radius) r = rad(rng);
  }
  return s;
}

// The nearest entry of a ray into any sphere at the ray's time, or its nearest disk (facing the
// ray's origin), in double precision.
inline double AnalyticNearest(const PointsSpec& s, const IsectRay& ray) {
  const uint32_t n = uint32_t(s.centres.size() / s.keys);
  double f = 0;
  uint32_t k = 0;
  if (s.keys > 1) {
    const double p = std::min(double(ray.time), 0.999999) * (s.keys - 1);
    k = uint32_t(p);
    f = p - k;
  }
  const double len = std::sqrt(double(ray.dir.x) * ray.dir.x + double(ray.dir.y) * ray.dir.y +
                               double(ray.dir.z) * ray.dir.z);
  const double ux = ray.dir.x / len, uy = ray.dir.y / len, uz = ray.dir.z / len;
  double best = INFINITY;
  for (uint32_t i = 0; i < n; ++i) {
    const KtPoint a = s.centres[size_t(k) * n + i], b = s.keys > 1 ? s.centres[size_t(k + 1) * n + i] : a;
    const double cx = a.x + f * (b.x - a.x), cy = a.y + f * (b.y - a.y), cz = a.z + f * (b.z - a.z);
    const uint32_t rn = uint32_t(s.radius.size() / s.radius_keys);
    auto radius_at = [&](uint32_t key) {
      return double(s.radius[(s.radius_keys > 1 ? key * rn : 0) + (rn == 1 ? 0 : i)]);
    };
    const double r = s.keys > 1 ? radius_at(k) + f * (radius_at(k + 1) - radius_at(k)) : radius_at(0);
    const double wx = cx - ray.origin.x, wy = cy - ray.origin.y, wz = cz - ray.origin.z;
    const double bb = wx * ux + wy * uy + wz * uz, ww = wx * wx + wy * wy + wz * wz;
    if (s.mode == kPointsDisk) {
      // The disk's plane through its centre, square to the line from the origin.
      const double t = ww / bb;
      const double qx = t * ux - wx, qy = t * uy - wy, qz = t * uz - wz;
      if (bb > 0 && qx * qx + qy * qy + qz * qz <= r * r && t / len < best) best = t / len;
      continue;
    }
    const double disc = r * r - (ww - bb * bb);
    if (disc < 0) continue;
    for (double t : {bb - std::sqrt(disc), bb + std::sqrt(disc)})
      if (t > 0 && t / len < best) best = t / len;
  }
  return best;
}

}  // namespace kivrel::testing
