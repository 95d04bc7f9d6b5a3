// A curves record made by hand for the accelerator tests: curves of one point count in one
// basis, one radius for all or one per segment end, any number of keys, and a bare shape node
// that hits are recorded against.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "accel/accel.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "curves/curve_basis.h"
#include "curves/curve_packets.h"
#include "curves/curves_accel.h"
#include "ki/array.h"
#include "trace/shape_record.h"

namespace kivrel::testing {

// The result of one nearest-hit query. A miss has t at infinity and prim 0xFFFFFFFF, so comparing
// t alone already ranks it behind any hit.
struct Probe {
  bool hit;
  float t, u, v;
  uint32_t prim;
};

// The record and the node hold raw pointers into this object's own vectors, num_points_value and
// head. It must therefore stay where it is and outlive its accelerator and every ObjectRef taken
// from it.
struct TestCurves {
  Curves rec{};
  std::vector<float> points;  // every key, key after key
  std::vector<float> orient;
  std::vector<float> radii;
  uint32_t num_points_value = 0;
  KtShapeValueHead head{};
  KtNode node{};
  uint8_t mode = kCurveRibbon;
  Accel* accel = nullptr;

  // curves x points_per_curve control points a key (x, y, z each) in `points`.
  TestCurves(int basis, uint32_t curves, uint32_t points_per_curve, uint32_t keys, std::vector<float> pts,
             std::vector<float> r) {
    // The vectors are moved into the members first, because the record below takes the addresses
    // of their data.
    points = std::move(pts);
    radii = std::move(r);
    num_points_value = points_per_curve;
    // Bezier segments share an end point and advance by 3 points, the other bases by 1: 7 bezier
    // points give (7 - 4) / 3 + 1 = 2 segments. points_per_curve must be at least 4, or the
    // unsigned subtraction wraps.
    const uint32_t step = basis == kCurveBezier ? 3 : 1, m = (points_per_curve - 4) / step + 1;
    rec.num_curves = curves;
    rec.num_segments = curves * m;
    rec.points_per_curve = points_per_curve;
    rec.num_varying = curves * (m + 1);
    rec.num_keys = keys;
    rec.points_per_key = curves * points_per_curve;
    rec.num_points = &num_points_value;
    rec.points = reinterpret_cast<float(*)[3]>(points.data());
    // Bezier points are used as they are; the other bases go through the matrix computed on the
    // next line.
    rec.convert_basis = basis != kCurveBezier;
    ComputeBasisToBezier(basis, rec.basis_to_bezier);
    rec.radius = radii.data();
    // A single radius gets stride 0 and serves every segment end; otherwise `r` must hold
    // num_varying values, m + 1 for each curve.
    rec.radius_point_stride = radii.size() == 1 ? 0 : 1;
    rec.radius_curve_stride = 0;
    for (float x : radii) rec.max_radius = std::fmax(rec.max_radius, x);
    rec.segment_step = step;
    rec.segments_per_curve = m;
    rec.inv_segments_per_curve = 1.0f / float(m);
    rec.basis = uint8_t(basis);
    head.sidedness = 0xFF;
    head.visibility = 0xFF;
    head.flags = KI_SHAPE_FLAG_OPAQUE;
    node.values = &head;
    node.entry_index = 0xFFFFFFFFu;
    if (keys > 1) {
      std::vector<float> times(keys);
      // Times are spread evenly over 0 to 1, so 3 keys lie at 0, 0.5 and 1. The test for more than
      // one key also keeps keys - 1 from being zero.
      for (uint32_t k = 0; k < keys; ++k) times[k] = float(k) / float(keys - 1);
      head.deform_time_samples = KiArrayConvert(keys, 1, KI_TYPE_FLOAT, times.data());
    }
  }
  ~TestCurves() {
    // The accelerator goes before the record arrays it was built over. Points, radii and
    // orientations are not freed here because they belong to the vectors.
    delete accel;
    FreeAligned(rec.cylinders);
    FreeAligned(rec.motion_cylinders);
    FreeAligned(rec.packets);
    FreeAligned(rec.motion_packets);
    if (head.deform_time_samples) KiArrayDestroy(head.deform_time_samples);
  }
  // A copy's record would still point into the source's vectors, and both destructors would free
  // the same accelerator and arrays.
  TestCurves(const TestCurves&) = delete;
  TestCurves& operator=(const TestCurves&) = delete;

  void setOrientations(std::vector<float> n) {
    // Call this before the first build(), which happens once and is not repeated when the record
    // changes.
    orient = std::move(n);
    rec.orientations = reinterpret_cast<float(*)[3]>(orient.data());
  }
  Accel& build() {
    if (!accel) accel = CurvesCreateAccelFor(&rec, &mode);
    return *accel;
  }
  ObjectRef ref() { return ObjectRef{&node, nullptr, 0, 0, nullptr}; }
};

struct RayPool {
  MemPool* pool = MemPoolCreate(1 << 16);
  ~RayPool() { MemPoolDestroy(pool); }
};

inline IsectRay MakeRay(KtPoint o, KtVector d, float time = 0) {
  IsectRay ray;
  ray.origin = o;
  ray.dir = d;
  ray.time = time;
  // Derived from the ray, so it has to follow the assignment of origin and direction.
  ComputeReciprocals(&ray);
  return ray;
}

// The hit list has room for one hit and lives in the pool only between the mark and the pop, so a
// test can trace any number of rays with one pool. The hit is copied into `p` before the pop
// releases the list.
inline Probe Nearest(Accel& accel, ObjectRef obj, const IsectRay& ray, RayPool& pool) {
  MemPoolPushMark(pool.pool);
  HitList* hits = HitListCreate(pool.pool, 1, 1e30f, false);
  accel.intersect(&obj, &ray, hits);
  Probe p{false, INFINITY, 0, 0, 0xFFFFFFFFu};
  if (hits->count) {
    const HitEntry& e = hits->entries()[0];
    p = {true, e.t, e.u, e.v, e.prim};
  }
  MemPoolPopMark(pool.pool);
  return p;
}

inline Probe Nearest(TestCurves& c, const IsectRay& ray, RayPool& pool) {
  return Nearest(c.build(), c.ref(), ray, pool);
}

}  // namespace kivrel::testing

namespace kivrel::testing {

// Random single-segment Bezier curves over [-1, 1]^2 at depths 2 to 6, moving a little from
// key to key; straight ones have their inner points at the thirds.
struct RandomSegments {
  std::vector<float> points;  // keys x curves x 4 points
  std::vector<float> radii;   // per segment end
  uint32_t curves, keys;

  // The same seed gives the same curves on every run, so a failing case can be repeated. Straight
  // curves draw fewer random numbers, so a straight and a bent set with one seed do not match.
  RandomSegments(uint32_t n, uint32_t k, bool straight, uint32_t seed) : curves(n), keys(k) {
    uint32_t state = seed * 2654435761u + 1;
    auto rnd = [&] {
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits over 2^24 fit a float exactly and stay below 1.
      return float(state >> 8) / 16777216.0f;
    };
    std::vector<float> base(n * 12), velocity(n * 12);
    for (uint32_t c = 0; c < n; ++c) {
      const float p0[3] = {rnd() * 2 - 1, rnd() * 2 - 1, -2 - 4 * rnd()};
      const float dir[3] = {rnd() * 0.4f - 0.2f, rnd() * 0.4f - 0.2f, rnd() * 0.4f - 0.2f};
      for (int j = 0; j < 4; ++j)
        for (int a = 0; a < 3; ++a) {
          const float bend = straight ? 0.0f : (j == 1 || j == 2 ? rnd() * 0.2f - 0.1f : 0.0f);
          base[c * 12 + j * 3 + a] = p0[a] + dir[a] * float(j) / 3.0f + bend;
          // In a straight curve all four points take the velocity drawn for point 0, so it moves
          // as a whole and stays straight in every key. This relies on j = 0 being handled first.
          velocity[c * 12 + j * 3 + a] = straight && j ? velocity[c * 12 + a] : rnd() * 0.2f - 0.1f;
        }
      radii.push_back(0.005f + 0.02f * rnd());
      radii.push_back(0.005f + 0.02f * rnd());
    }
    for (uint32_t key = 0; key < k; ++key)
      for (uint32_t i = 0; i < n * 12; ++i) points.push_back(base[i] + velocity[i] * float(key));
  }

  // Curves first .. first + count - 1 as a record of their own.
  std::unique_ptr<TestCurves> record(uint32_t first, uint32_t count) const {
    // Points are stored key after key, so the chosen curves are cut out of each key in turn, 12
    // floats a curve. first + count must not exceed `curves`.
    std::vector<float> pts;
    for (uint32_t key = 0; key < keys; ++key)
      pts.insert(pts.end(), points.begin() + (uint64_t(key) * curves + first) * 12,
                 points.begin() + (uint64_t(key) * curves + first + count) * 12);
    std::vector<float> r(radii.begin() + first * 2, radii.begin() + (first + count) * 2);
    return std::make_unique<TestCurves>(kCurveBezier, count, 4, keys, std::move(pts), std::move(r));
  }
};

// The nearest hit over records of up to 8 curves each, with the prim numbered over all.
inline Probe NearestOverLists(std::vector<std::unique_ptr<TestCurves>>& lists, const IsectRay& ray,
                              RayPool& pool) {
  Probe best{false, INFINITY, 0, 0, 0xFFFFFFFFu};
  uint32_t first = 0;
  for (auto& l : lists) {
    Probe p = Nearest(*l, ray, pool);
    // The strict comparison keeps the earlier record's hit when two are equally far.
    if (p.hit && p.t < best.t) {
      best = p;
      // Each record numbers its prims from 0, so the segments before it are added: prim 3 of a
      // second record after one of 8 becomes 11. Adding num_curves is right only while every curve
      // has one segment.
      best.prim += first;
    }
    first += l->rec.num_curves;
  }
  return best;
}

inline IsectRay RandomProbe(uint32_t i) {
  uint32_t s = i * 747796405u + 2891336453u;
  auto rnd = [&] {
    s = s * 1664525u + 1013904223u;
    return float(s >> 8) / 16777216.0f;
  };
  const KtPoint o = {rnd() * 2.2f - 1.1f, rnd() * 2.2f - 1.1f, 0};
  const KtVector d = {rnd() * 0.2f - 0.1f, rnd() * 0.2f - 0.1f, -1};
  return MakeRay(o, d, rnd());
}

}  // namespace kivrel::testing
