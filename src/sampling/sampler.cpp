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

namespace {

// The slot flags beside the depth: the decorrelation and plain flags and the mark of a used
// slot; the points per axis take the upper half.
constexpr uint32_t kLoopDecorrelates = 1u << 8, kLoopPlain = 1u << 9, kLoopUsed = 1u << 10;

// Fills the slot with the loop's start; out of line, so that the kept starts take few
// registers.
[[gnu::noinline]] const LoopSeeds& StartLoop(const SampleSite& site, uint32_t seed, bool decorrelate,
                                             int per_axis, LoopSeeds& s, uint32_t flags) {
  SamplingManager& m = *site.manager;
  const uint32_t reseeded = decorrelate ? ReseedByDepth(site, seed) : seed;
  s = {site.sample_seed,
       seed,
       site.layer,
       0,
       reseeded,
       PatternShift(site.sample_seed, reseeded),
       m.getSampler2D(per_axis, reseeded, m.settings().pattern_code, site.plain)};
  // A pattern that could not be built is asked for again by the next loop.
  if (!s.pattern->points.empty()) s.flags = flags;
  return s;
}

// The start of a loop of per_axis points a side, from the manager's slot when the pixel started
// the same loop before.
inline const LoopSeeds& LoopAt(const SampleSite& site, uint32_t seed, bool decorrelate, int per_axis) {
  if (per_axis < 0 || per_axis > 0xFFFF)
    return StartLoop(site, seed, decorrelate, per_axis, site.manager->spareLoopSlot(), 0);
  const uint32_t flags = site.depth | (decorrelate ? kLoopDecorrelates : 0) | (site.plain ? kLoopPlain : 0) |
                         kLoopUsed | uint32_t(per_axis) << 16;
  LoopSeeds& s = site.manager->loopSlot(seed, site.depth, site.layer);
  if (s.flags == flags && s.seed == seed && s.sample_seed == site.sample_seed && s.layer == site.layer)
    return s;
  return StartLoop(site, seed, decorrelate, per_axis, s, flags);
}

}  // namespace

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
  int64_t b = site.aa_index, m = n;
  if (site.splitLoop()) {
    b = *site.split.index;
    m = int64_t(*site.split.count) * n;
  }
  const LoopSeeds& loop = LoopAt(site, seed, decorrelate, WholeRoot(m));
  return {loop.pattern, loop.shift, b * n};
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
  const int64_t n2 = n > 0 ? std::min<int64_t>(int64_t(n) * n, INT32_MAX) : 0;
  if (dimensions > 1) {
    const LoopSeeds& loop = LoopAt(site, seed, true, it->full ? n : PerAxis(*site.split.count));
    seed = loop.reseeded;
    it->pattern = loop.pattern;
    it->offset[0] = loop.shift.x;
    it->offset[1] = loop.shift.y;
  } else {
    seed = ReseedByDepth(site, seed);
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
