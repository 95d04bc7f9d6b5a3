// A primitive set of axis-aligned boxes that move linearly between their keys, for driving
// the accelerators against a brute-force search. Packet width N: 1, or 4 as curves and points.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "accel/hit_list.h"
#include "accel/prim_set.h"
#include "math/time_samples.h"

namespace kivrel::testing {

// The box of a primitive blended between two keys as the two-key traversal blends planes.
inline KtBBox Blend(const KtBBox& a, const KtBBox& b, float f) {
  const float g = 1.0f - f;
  return {{b.min.x * f + a.min.x * g, b.min.y * f + a.min.y * g, b.min.z * f + a.min.z * g},
          {b.max.x * f + a.max.x * g, b.max.y * f + a.max.y * g, b.max.z * f + a.max.z * g}};
}

// The entry distance of the ray into the box, with the traversal's slab rules: plain
// reciprocal for entry, widened one for exit, terms that are not numbers left out.
inline bool HitBox(const KtBBox& b, const IsectRay& r, float* t) {
  const float lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
  const float o[3] = {r.origin.x, r.origin.y, r.origin.z}, inv[3] = {r.inv_dir.x, r.inv_dir.y, r.inv_dir.z};
  float t0 = -std::numeric_limits<float>::infinity(), t1 = std::numeric_limits<float>::infinity();
  for (int a = 0; a < 3; ++a) {
    const bool down = inv[a] < 0;
    const float n = ((down ? hi[a] : lo[a]) - o[a]) * inv[a];
    const float f = ((down ? lo[a] : hi[a]) - o[a]) * r.invDirUp(a);
    if (n > t0) t0 = n;
    if (f < t1) t1 = f;
  }
  if (!(t0 <= t1) || !(t0 > r.mindist)) return false;
  *t = t0;
  return true;
}

template <uint32_t N>
struct BoxSet {
  static constexpr uint32_t kPacket = N;
  static constexpr uint32_t kMaxLeaf = N == 1 ? 1 : 4;
  static constexpr float kTraversalCost = N == 1 ? 1.5f : 2.0f;
  static constexpr Prefetch kPrefetch = N == 4 ? Prefetch::kPushed : Prefetch::kNone;
  static constexpr bool kLogListBuild = N == 4;

  std::vector<std::vector<KtBBox>> keys_boxes;  // [key][primitive]
  std::vector<float> times;
  std::vector<uint32_t> order;  // committed
  int commits = 0;
  std::atomic<uint32_t> bounds_calls{0};
  uint32_t abort_after = 0;  // sets the render's abort flag at this many bounds calls
  std::atomic<int32_t>* abort_flag = nullptr;
  mutable std::atomic<uint64_t> node_visits{0};
  mutable std::atomic<uint64_t> tested{0};
  bool offer_hits = true;  // off: every leaf the ray reaches is tested, none is cut away  // primitives whose
                           // box a ray met, counted by the leaf test

  uint32_t count() const { return keys_boxes.empty() ? 0 : uint32_t(keys_boxes[0].size()); }
  uint32_t keys() const { return uint32_t(keys_boxes.size()); }
  KtBBox bounds(uint32_t i, uint32_t key) const {
    if (abort_flag) {
      auto* self = const_cast<BoxSet*>(this);
      if (self->bounds_calls.fetch_add(1) + 1 == abort_after) abort_flag->store(1);
    }
    return keys_boxes[key][i];
  }
  KeyTimes keyTimes(const ObjectRef*) const { return {uint32_t(times.size()), times.data()}; }
  bool commit(std::span<const uint32_t> o) {
    order.assign(o.begin(), o.end());
    ++commits;
    return true;
  }
  LeafLines leafLines(uint32_t, uint32_t) const { return {nullptr, 0}; }
  void countNodeVisit() const { node_visits.fetch_add(1, std::memory_order_relaxed); }

  uint32_t intervals() const { return keys() > 1 ? keys() - 1 : 1; }
  KtBBox boxAt(uint32_t i, uint32_t interval, float fraction) const {
    if (keys() == 1) return keys_boxes[0][i];
    return Blend(keys_boxes[interval][i], keys_boxes[interval + 1][i], fraction);
  }

  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    const uint32_t n = this->count();
    for (uint64_t e = uint64_t(first) * N; e < uint64_t(first + count) * N; ++e) {
      if (e % N && order[e] == order[e - 1]) continue;  // padding repeats the leaf's last entry
      const uint32_t i = order[e] % n;
      if (order[e] / n != leaf.interval) std::abort();  // a leaf of another key interval
      float t;
      if (!HitBox(boxAt(i, leaf.interval, leaf.fraction), *leaf.ray, &t)) continue;
      tested.fetch_add(1, std::memory_order_relaxed);
      if (offer_hits) HitListOffer(leaf.hits, leaf.ray, leaf.obj, i, t, 0, 0, true);
      if (leaf.hits->done) return;
    }
  }
};

// Random boxes in the unit cube moving by up to `motion` between keys, of every size from
// points to `scale` of the cube.
template <uint32_t N>
void FillRandom(BoxSet<N>& set, uint32_t n, uint32_t keys, uint32_t seed, float motion = 0.1f,
                float scale = 0.1f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  set.keys_boxes.assign(keys, std::vector<KtBBox>(n));
  for (uint32_t i = 0; i < n; ++i) {
    const float size = scale * u(rng) * u(rng);
    KtPoint c = {u(rng), u(rng), u(rng)};
    for (uint32_t k = 0; k < keys; ++k) {
      const KtPoint e = {size * u(rng), size * u(rng), size * u(rng)};
      set.keys_boxes[k][i] = {{c.x - e.x, c.y - e.y, c.z - e.z}, {c.x + e.x, c.y + e.y, c.z + e.z}};
      c = {c.x + motion * (u(rng) - 0.5f), c.y + motion * (u(rng) - 0.5f), c.z + motion * (u(rng) - 0.5f)};
    }
  }
  set.times.clear();
  for (uint32_t k = 0; k < keys; ++k) set.times.push_back(keys > 1 ? float(k) / float(keys - 1) : 0.0f);
}

inline IsectRay MakeRay(KtPoint origin, KtVector dir, float time = 0, float mindist = 0) {
  IsectRay r;
  r.origin = origin;
  r.dir = dir;
  r.time = time;
  r.mindist = mindist;
  ComputeReciprocals(&r);
  return r;
}

}  // namespace kivrel::testing
