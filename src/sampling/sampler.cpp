#include "sampling/sampler.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ki/memory.h"
#include "ki/msg.h"
#include "math/simd.h"
#include "sampling/hashes.h"

namespace kivrel {
namespace {

// The shift of every pattern of a camera sample: one hash, the same for all loops of a seed.
KtPoint2 PatternShift(uint32_t sample_seed, uint32_t seed) {
  uint32_t r = HashInts3(sample_seed, seed, 0);
  return {LowHalfToFloat(r), HighHalfToFloat(r)};
}

// Point p of the pattern shifted on the torus; the index wraps, so a host's sample index past
// the pattern still reads one of its points.
KtPoint2 ShiftedPoint(const SamplePattern& pattern, uint64_t p, KtPoint2 shift) {
  // The division only for an index past the end, which is rare.
  const uint64_t size = pattern.points.size();
  const KtPoint2 q = pattern.points[uint32_t(p < size ? p : p % size)];
  // A shifted coordinate passes 1 about half the time, at random: the wrap is a select, not a
  // branch that the processor would guess wrong.
  const FloatSIMD v = FloatSIMD(q.x, q.y, 0, 0) + FloatSIMD(shift.x, shift.y, 0, 0);
  const FloatSIMD wrapped = select(v - FloatSIMD(1.0f), v, v >= FloatSIMD(1.0f));
  alignas(16) float lanes[4];
  wrapped.store(lanes);
  return {lanes[0], lanes[1]};
}

float StratumValue(const Stratum1D& st, uint32_t i) {
  float v =
      st.count == 1 ? st.base : (float(CmjPermute(i, uint32_t(st.count), st.seed)) + st.base) * st.inv_count;
  return std::min(v, kMaxSampleValue);
}

// The whole square roots of the sample counts of most loops: every loop asks for one, and a
// root in double precision takes longer than the lookup. Correctly rounded, the root of a
// count below 2^52 truncates to the same whole number.
constexpr int kSmallCounts = 256;
constexpr auto kSmallRoots = [] {
  std::array<uint8_t, kSmallCounts> roots{};
  for (int r = 0; r * r < kSmallCounts; ++r)
    for (int m = r * r; m < (r + 1) * (r + 1) && m < kSmallCounts; ++m) roots[m] = uint8_t(r);
  return roots;
}();

static_assert(kSmallRoots[0] == 0 && kSmallRoots[3] == 1 && kSmallRoots[4] == 2 && kSmallRoots[255] == 15);

int WholeRoot(int64_t m) { return m >= 0 && m < kSmallCounts ? kSmallRoots[m] : int(std::sqrt(double(m))); }

// The points per axis of a loop of `total` samples; none for a loop without samples.
int PerAxis(int64_t total) { return total > 0 ? WholeRoot(total) : 0; }

}  // namespace

uint32_t ReseedByDepth(const SampleSite& site, uint32_t seed) {
  return site.depth + site.layer != 0 ? HashInts3(seed, site.depth, site.layer) : seed;
}

void Stratum1DInit(Stratum1D* st, const SampleSite& site, int count, uint32_t seed) {
  st->count = count;
  const uint32_t h1 = HashInts3(site.sample_seed, seed, 1);
  const uint32_t h2 = HashInts3(h1, 0, 2);
  // The AA samples of the pixel, and within a split the outer loop's samples, share the strata.
  const int E = site.manager->settings().aa_count;
  uint32_t A = E < 2 ? 1u : uint32_t(E * E);
  uint32_t idx = site.aa_index;
  if (site.splitLoop()) {
    idx = uint32_t(*site.split.index);
    A *= uint32_t(*site.split.count);
  }
  st->base = (HashToFloat(h2) + float(CmjPermute(idx, A, h1))) / float(A);
  if (count != 1) {
    st->inv_count = 1.0f / float(count);
    st->seed = HashInts3(h1, idx, 3);
  }
}

float StratifiedSample1D(const SampleSite& site, int i, int n, uint32_t seed, bool decorrelate) {
  if (decorrelate) seed = ReseedByDepth(site, seed);
  Stratum1D st;
  Stratum1DInit(&st, site, n, seed);
  return StratumValue(st, uint32_t(i));
}

KtPoint2 PatternSample2D(const SampleSite& site, int i, int n, uint32_t seed, bool decorrelate) {
  return PatternLoopSample2D(ResolvePatternLoop2D(site, n, seed, decorrelate), i);
}

PatternLoop2D ResolvePatternLoop2D(const SampleSite& site, int n, uint32_t seed, bool decorrelate) {
  if (decorrelate) seed = ReseedByDepth(site, seed);
  int64_t b = site.aa_index, m = n;
  if (site.splitLoop()) {
    b = *site.split.index;
    m = int64_t(*site.split.count) * n;
  }
  const SamplePattern* pattern =
      site.manager->getSampler2D(WholeRoot(m), seed, site.manager->settings().pattern_code, site.plain);
  return {pattern, PatternShift(site.sample_seed, seed), b * n};
}

KtPoint2 PatternLoopSample2D(const PatternLoop2D& loop, int i) {
  if (loop.pattern->points.empty()) return loop.shift;
  return ShiftedPoint(*loop.pattern, uint64_t(loop.first + i), loop.shift);
}

void SamplerIteratorInit(KtSamplerIterator* it, const SampleSite& site, int n, uint32_t seed,
                         int dimensions) {
  it->full = !site.splitLoop();
  it->split = site.split;
  it->aa_index = site.aa_index;
  seed = ReseedByDepth(site, seed);
  const int64_t n2 = n > 0 ? std::min<int64_t>(int64_t(n) * n, INT32_MAX) : 0;
  if (dimensions > 1) {
    const int per_axis = it->full ? n : PerAxis(*site.split.count);
    it->pattern =
        site.manager->getSampler2D(per_axis, seed, site.manager->settings().pattern_code, site.plain);
    const KtPoint2 shift = PatternShift(site.sample_seed, seed);
    it->offset[0] = shift.x;
    it->offset[1] = shift.y;
  } else {
    it->pattern = nullptr;
  }
  if (dimensions != 2) Stratum1DInit(&it->stratum, site, int(n2), seed);
  it->count = it->full ? int32_t(n2) : 1;
  it->dimensions = dimensions;
  it->next = 0;
}

bool SamplerIteratorNext(KtSamplerIterator* it, float* out) {
  // The previous sample's rays are traced; the split it left in the hit data ends here.
  if (it->full && it->next > 0) it->split.set(0, 0);
  if (it->next >= it->count) return false;
  if (it->pattern && it->pattern->points.empty()) return false;
  const int64_t p = it->full ? int64_t(it->aa_index) * it->count + it->next : *it->split.index;
  const float v = it->dimensions != 2 ? StratumValue(it->stratum, uint32_t(it->next)) : 0.0f;
  if (it->dimensions >= 2) {
    KtPoint2 q = ShiftedPoint(*it->pattern, uint64_t(p), {it->offset[0], it->offset[1]});
    out[0] = q.x;
    out[1] = q.y;
    if (it->dimensions == 3) out[2] = v;
  } else {
    out[0] = v;
  }
  if (it->full) it->split.set(int32_t(p), it->count);
  it->next += 1;
  return true;
}

}  // namespace kivrel

using namespace kivrel;

KtSampler* KiSamplerSeeded(int seed, int samples, int dimensions) {
  if (samples <= 0) return nullptr;
  if (dimensions != 2) {
    KiMsgWarning("unable to create %d-dimensional sampler", dimensions);
    return nullptr;
  }
  auto* sampler = static_cast<KtSampler*>(KiMalloc_func(sizeof(KtSampler), nullptr, 0, nullptr));
  if (sampler) *sampler = {seed, samples, 2};
  return sampler;
}

KtSampler* KiSampler(int samples, int dimensions) {
  return KiSamplerSeeded(kDefaultSamplerSeed, samples, dimensions);
}

void KiSamplerDestroy(KtSampler* sampler) { KiFree_func(sampler); }
