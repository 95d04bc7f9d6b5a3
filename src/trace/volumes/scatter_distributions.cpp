// Distance distributions over the scattering steps of a ray.
#include "trace/volumes/scatter_distributions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/mem_pool.h"
#include "math/fast_math.h"

namespace kivrel {
namespace {

// Each class turns a uniform number into a distance along the ray and reports its density per unit
// distance; pdf gives the same density for a distance drawn elsewhere, so a caller can weigh two
// distributions against each other. All read one shared segment list, which must be non-empty and
// sorted along the ray before anything is drawn. Its cdf fields are running sums, not normalised,
// so the last one is the total weight.
float MeanOf(const KtRGB& c) { return (c.r + c.g + c.b) / 3.0f; }

float CdfBefore(const ScatterSegmentList* list, uint32_t i) { return i ? list->data[i - 1].cdf : 0.0f; }

// The share of segment i in the whole scattering weight.
float SegmentShare(const ScatterSegmentList* list, uint32_t i) {
  return (list->data[i].cdf - CdfBefore(list, i)) / list->data[list->count - 1].cdf;
}

// The density inside a segment of extinction sigma that falls off as e^(-sigma (t - t0)).
float FalloffDensity(const ScatterSegment& s, float sigma, float t) {
  // This is sigma e^(-sigma (t - t0)) / (1 - e^(-sigma (t1 - t0))) with both parts divided by the
  // falloff, which normalises it over the segment.
  const float d = fast_expf(sigma * (t - s.t0)) - fast_expf(sigma * (t - s.t1));
  return d > 0 ? sigma / d : 1e12f;
}

}  // namespace

bool AppendScatterSegment(ScatterSegmentList* list, const ScatterSegment& segment, MemPool* pool) {
  if (list->count == list->capacity) {
    // Capacities run 1, 2, 4, 8: a full list of 4 asks for bit_ceil(5) = 8.
    const uint32_t capacity = list->count ? std::bit_ceil(list->count + 1) : 1;
    auto* data =
        pool ? static_cast<ScatterSegment*>(MemPoolAlloc(capacity * sizeof(ScatterSegment), pool)) : nullptr;
    // The list is still untouched here, so a failure keeps the earlier segments usable.
    if (!data) return false;
    if (list->count) std::memcpy(data, list->data, list->count * sizeof(ScatterSegment));
    list->data = data;
    list->capacity = capacity;
  }
  list->data[list->count++] = segment;
  return true;
}

float UniformVolumeSampleDistribution::sample(uint32_t* index, float* pdf, float u) const {
  const uint32_t n = list_->count;
  const float x = u * float(n);
  // The product can round up to n when u is just below 1; the clamp keeps the index valid.
  const uint32_t i = std::min(uint32_t(x), n - 1);
  const ScatterSegment& s = list_->data[i];
  // The leftover fraction places the point: with 4 segments, u = 0.6 gives x = 2.4, segment 2 and
  // f = 0.4.
  const float f = x - float(i);
  *index = i;
  *pdf = 1 / ((s.t1 - s.t0) * float(n));
  return (1 - f) * s.t0 + f * s.t1;
}

float UniformVolumeSampleDistribution::pdf(uint32_t index, float) const {
  if (index >= list_->count) return 0;
  const ScatterSegment& s = list_->data[index];
  return 1 / ((s.t1 - s.t0) * float(list_->count));
}

float DensityVolumeSampleDistribution::sample(uint32_t* index, float* pdf, float u) const {
  const uint32_t n = list_->count;
  const float x = u * list_->data[n - 1].cdf;
  // The first segment whose running weight reaches x.
  const ScatterSegment* first = list_->data;
  const ScatterSegment* at =
      std::lower_bound(first, first + n, x, [](const ScatterSegment& s, float v) { return s.cdf < v; });
  const uint32_t i = std::min(uint32_t(at - first), n - 1);
  const ScatterSegment& s = list_->data[i];
  const float before = CdfBefore(list_, i);
  // Rescales x to the chosen segment: for running weights 1 and 4, u = 0.625 gives x = 2.5,
  // segment 1 and f = 0.5.
  float f = (x - before) / (s.cdf - before);
  // Wraps f = 1, reached when x equals the running weight, to 0; otherwise y could round to 0 and
  // its logarithm be infinite.
  f -= std::floor(f);
  const float p = SegmentShare(list_, i);
  const float sigma = MeanOf(s.sigma_t);
  *index = i;
  if (sigma > 0) {
    const float a = sigma * (s.t1 - s.t0);
    const float y = 1 - f * (1 - fast_expf(-std::min(a, 72.0f)));
    // Inverts the falloff's cumulative distribution: f = 0 gives t0, and f near 1 approaches t1.
    const float t = s.t0 - std::log(y) / sigma;
    *pdf = p * FalloffDensity(s, sigma, t);
    return t;
  }
  *pdf = p / (s.t1 - s.t0);
  return (1 - f) * s.t0 + f * s.t1;
}

float DensityVolumeSampleDistribution::pdf(uint32_t index, float t) const {
  if (index >= list_->count) return 0;
  const ScatterSegment& s = list_->data[index];
  const float p = SegmentShare(list_, index);
  const float sigma = MeanOf(s.sigma_t);
  return sigma > 0 ? p * FalloffDensity(s, sigma, t) : p / (s.t1 - s.t0);
}

EquiAngularVolumeSampleDistribution::EquiAngularVolumeSampleDistribution(const ScatterSegmentList* list,
                                                                         float t_closest, float distance)
    : VolumeSampleDistribution(list), t_closest_(t_closest), distance_(distance) {
  // Angles are signed: stretches before the closest point are negative.
  theta_a_ = std::atan2(list->data[0].t0 - t_closest, distance);
  theta_b_ = std::atan2(list->data[list->count - 1].t1 - t_closest, distance);
}

float EquiAngularVolumeSampleDistribution::sample(uint32_t* index, float* pdf, float u) const {
  const uint32_t n = list_->count;
  const float theta = (1 - u) * theta_a_ + u * theta_b_;
  const float x = distance_ * std::tan(theta);
  const float t = t_closest_ + x;
  *pdf = distance_ / ((theta_b_ - theta_a_) * (distance_ * distance_ + x * x));
  *index = n;
  const ScatterSegment* first = list_->data;
  // Rounding through the tangent can step past the ends. The test also rejects NaN and ensures
  // that at least one segment starts at or before t, so the subtraction below cannot wrap.
  if (!(t >= first->t0 && t <= first[n - 1].t1)) return 0;
  // The segment before the first one that starts past t, unless t falls in the gap after it.
  const ScatterSegment* after =
      std::upper_bound(first, first + n, t, [](float v, const ScatterSegment& s) { return v < s.t0; });
  const uint32_t i = uint32_t(after - first) - 1;
  // For segments [0, 1] and [2, 3], t = 1.5 finds segment 0, which ends too early, so the index
  // stays n.
  if (first[i].t1 < t) return 0;
  *index = i;
  return t;
}

// The index is ignored because the density spans the whole range, gaps included.
float EquiAngularVolumeSampleDistribution::pdf(uint32_t, float t) const {
  const float x = t - t_closest_;
  return distance_ / ((theta_b_ - theta_a_) * (x * x + distance_ * distance_));
}

}  // namespace kivrel
