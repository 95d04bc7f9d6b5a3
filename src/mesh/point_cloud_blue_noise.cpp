// Blue-noise sampling of one slab of a mesh: dart throwing with ten candidates per kept sample,
// in which a rejected candidate hands its area to the sample that blocked it, so that the
// kept samples always stand for the whole surface.
#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <utility>

#include "core/runtime.h"
#include "math/hash.h"
#include "math/vector.h"
#include "mesh/point_cloud.h"
#include "sampling/patterns.h"

namespace kivrel {

uint32_t ShuffleHash(uint32_t y, const ShuffleKeys& k) {
  const uint32_t a = (y + k.k1) ^ k.k2;
  const uint32_t b = ((y + k.k3) - a) ^ Rotl32(a, 8);
  const uint32_t c0 = y + k.k4;
  const uint32_t c = (c0 - b) ^ Rotl32(b, 16);
  const uint32_t d = ((a - c) + c0) ^ Rotl32(c, 19);
  return ((b + a - d) + c0) ^ Rotl32(d, 4);
}

double TriangleArea(const KtPoint p[3]) {
  const double e1[3] = {double(p[1].x) - p[0].x, double(p[1].y) - p[0].y, double(p[1].z) - p[0].z};
  const double e2[3] = {double(p[2].x) - p[0].x, double(p[2].y) - p[0].y, double(p[2].z) - p[0].z};
  const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                       e1[0] * e2[1] - e1[1] * e2[0]};
  return 0.5 * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

namespace {

float Coord(const KtPoint& p, uint32_t axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

float DistanceSquared(const KtPoint& a, const KtPoint& b) {
  const KtVector d = a - b;
  return Dot(d, d);
}

// The axis of the largest coordinate difference: y over x only when larger, z only when larger
// than both.
uint32_t SplitAxis(const KtPoint& a, const KtPoint& b) {
  const float dx = std::fabs(a.x - b.x), dy = std::fabs(a.y - b.y), dz = std::fabs(a.z - b.z);
  const uint32_t xy = dy > dx ? 1 : 0;
  return dz > dx && dz > dy ? 2 : xy;
}

// A Fisher-Yates shuffle whose draws come from the hash: h < 1 by the 128 added to 2^32.
template <class T>
void HashShuffle(T* items, uint32_t n, const ShuffleKeys& keys) {
  for (uint32_t p = n - 1; n > 1 && p >= 1; --p) {
    const float h = float(double(ShuffleHash(p + 1, keys)) / (4294967296.0 + 128.0));
    const uint32_t q = std::min(uint32_t(float(p + 1) * h), p);
    std::swap(items[p], items[q]);
  }
}

}  // namespace

void SampleKdTree::insert(const PointCloudSample& sample) {
  const uint32_t index = uint32_t(samples_->size());
  samples_->push_back(sample);
  if (index == 0) {
    nodes_.push_back({kLeaf << 30, 0});
    return;
  }
  uint32_t at = 0;
  while (AxisOf(nodes_[at]) != kLeaf) {
    const Node& n = nodes_[at];
    const uint32_t first = n.word & kIndexMask;
    at = n.split < Coord(sample.position, AxisOf(n)) ? first + 1 : first;
  }
  const uint32_t old = nodes_[at].word & kIndexMask;
  const KtPoint& a = (*samples_)[old].position;
  const uint32_t axis = SplitAxis(a, sample.position);
  const float ca = Coord(a, axis), cb = Coord(sample.position, axis);
  const uint32_t first = uint32_t(nodes_.size());
  const bool old_first = ca <= cb;
  nodes_.push_back({kLeaf << 30 | (old_first ? old : index), 0});
  nodes_.push_back({kLeaf << 30 | (old_first ? index : old), 0});
  nodes_[at] = {axis << 30 | first, 0.5f * (ca + cb)};
}

PointCloudSample* SampleKdTree::findWithin(const KtPoint& p) const {
  return nodes_.empty() ? nullptr : search(0, p);
}

PointCloudSample* SampleKdTree::search(uint32_t at, const KtPoint& p) const {
  for (;;) {
    const Node& n = nodes_[at];
    const uint32_t axis = AxisOf(n), index = n.word & kIndexMask;
    if (axis == kLeaf) {
      PointCloudSample* s = &(*samples_)[index];
      return DistanceSquared(s->position, p) < r2_ ? s : nullptr;
    }
    const float c = Coord(p, axis);
    if (n.split >= c - r_)
      if (PointCloudSample* s = search(index, p)) return s;
    if (!(c + r_ >= n.split)) return nullptr;
    at = index + 1;
  }
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kAbortCheckInterval = 200000;

// The slab's triangles with their cumulative share of its area; false when none has an area.
struct SlabSurface {
  std::vector<SlabTriangle> triangles;
  std::vector<double> cumulative;  // divided by the total
  double total = 0;

  bool load(const PointCloudSlab& slab, const CloudTriangleSource& source) {
    const auto n = uint32_t(slab.triangles.size());
    triangles.resize(n);
    cumulative.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (!source.triangle(source.context, slab.triangles[i], &triangles[i])) triangles[i] = {};
      total += TriangleArea(triangles[i].p);
      cumulative[i] = total;
    }
    if (!(total > 0)) return false;
    for (double& c : cumulative) c /= total;
    return true;
  }

  // The triangle of a first coordinate, and where in its share the coordinate lies.
  uint32_t pick(float c0, float* t) const {
    const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), double(c0));
    const auto k = uint32_t(it == cumulative.end() ? cumulative.size() - 1 : it - cumulative.begin());
    const double before = k ? cumulative[k - 1] : 0.0, share = cumulative[k] - before;
    *t = share > 0 ? float((double(c0) - before) / share) : 0.0f;
    return k;
  }
};

// The number of kept samples the slab aims at, or 0 when it would not fit the tree's index or
// the candidates' 32-bit count: a spacing that small is a request for memory that cannot be had.
uint64_t TargetCount(double area, float spacing) {
  const double m = std::floor(area / (kPi * double(spacing) * double(spacing))) + 1;
  return m < double(SampleKdTree::kIndexMask / 2) ? uint64_t(m) : 0;
}

SlabResult ThrowDarts(PointCloudSlab* slab, const SlabSurface& surface, std::span<const KtPoint2> candidates,
                      SampleKdTree* tree, float candidate_area) {
  for (uint32_t i = 0; i < candidates.size(); ++i) {
    if (i % kAbortCheckInterval == 0 && RenderAborted()) return SlabResult::kAborted;
    float t;
    const uint32_t k = surface.pick(candidates[i].x, &t);
    const SlabTriangle& tri = surface.triangles[k];
    const float st = std::sqrt(t);
    const float u = 1 - st, v = (1 - candidates[i].y) * st, w = 1 - u - v;
    const PointCloudSample s{w * tri.p[0] + u * tri.p[1] + v * tri.p[2], slab->triangles[k], u, v,
                             candidate_area * tri.area_ratio};
    if (PointCloudSample* near = tree->findWithin(s.position)) {
      near->area += s.area;
      ++slab->rejections;
    } else {
      tree->insert(s);
    }
  }
  return SlabResult::kDone;
}

SlabResult SampleSlabOrThrow(PointCloudSlab* slab, const CloudTriangleSource& source, float spacing) {
  const auto n = uint32_t(slab->triangles.size());
  if (n == 0) return SlabResult::kDone;
  HashShuffle(slab->triangles.data(), n, kTriangleShuffle);
  SlabSurface surface;
  if (!surface.load(*slab, source)) return SlabResult::kDone;
  const uint64_t m = TargetCount(surface.total, spacing);
  PointArray candidates = m ? SchlickPattern2D(0, 1, 10 * m) : SchlickPattern2D(0, 1, ~uint64_t(0));
  if (candidates.empty()) return SlabResult::kNoMemory;
  HashShuffle(candidates.data(), candidates.size(), kCandidateShuffle);
  SampleKdTree tree(&slab->accepted, float(std::sqrt(surface.total / (double(m) * kPi))));
  return ThrowDarts(slab, surface, candidates.span(), &tree, float(surface.total / double(10 * m)));
}

}  // namespace

SlabResult SampleSlab(PointCloudSlab* slab, const CloudTriangleSource& source, float spacing) {
  try {
    return SampleSlabOrThrow(slab, source, spacing);
  } catch (const std::bad_alloc&) {
    slab->accepted.clear();
    return SlabResult::kNoMemory;
  }
}

}  // namespace kivrel
