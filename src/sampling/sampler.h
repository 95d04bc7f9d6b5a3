// Sampler loops: the iterator behind the exported sampler calls and the two direct functions
// of the built-in integrators. Samples are stratified twice: within one loop of n samples, and
// across the AA samples of the pixel, which draw disjoint parts of one larger pattern. A loop
// inside another loop (a shading point reached by a ray of an outer loop) is split: it takes a
// single sample from a pattern spread over the outer loop's samples.
//
// Nothing here reads a shading context: the caller describes the shading point by a
// SampleSite, so that this floor stays below tracing.
#pragma once

#include <cstdint>

#include "ki/sampler.h"
#include "ki/shader_globals.h"
#include "sampling/sampling_manager.h"

// The exported sampler handle: read-only after creation, shareable between threads.
struct KtSampler {
  int32_t seed;     // 753 for KiSampler
  int32_t samples;  // per axis
  int32_t dimensions;
};

namespace kivrel {

inline constexpr int32_t kDefaultSamplerSeed = 753;
// The largest value a sampler hands out.
inline constexpr float kMaxSampleValue = 0.99999994f;

// Where an enclosing loop leaves its sample for the rays it traces: the pattern index and the
// loop's sample count in the hit data of the point, copied into the hit data of the points
// those rays reach. Both null for a point without hit data.
struct SplitFields {
  int32_t* index = nullptr;
  int32_t* count = nullptr;  // 0 outside a split

  bool active() const { return count && *count > 0; }
  void set(int32_t i, int32_t c) const {
    if (count) *index = i, *count = c;
  }
};

// What a sampler loop reads of its shading point, its thread and the render.
struct SampleSite {
  SamplingManager* manager;  // the thread's pattern cache, with the render's settings
  SplitFields split;         // of the point's hit data
  uint32_t sample_seed;      // the thread's seed of the current camera sample
  uint32_t layer;            // transparent layers composited in front of the point
  uint16_t aa_index;         // the point's AA sample index
  uint8_t depth;             // the point's ray depth
  bool plain;                // the point belongs to a lighting cache and takes plain patterns

  bool splitLoop() const { return split.active(); }
};

// The state of the first or third dimension.
struct Stratum1D {
  float base;       // the offset inside each stratum, itself stratified over the AA samples
  int32_t count;    // strata
  float inv_count;  // 1 / count, when count is not 1
  uint32_t seed;    // permutation seed of the strata, when count is not 1
};

// Loops at other bounces or behind other transparent layers get unrelated patterns.
uint32_t ReseedByDepth(const SampleSite& site, uint32_t seed);

void Stratum1DInit(Stratum1D* st, const SampleSite& site, int count, uint32_t seed);

// Sample i of n in one dimension, below 1.
float StratifiedSample1D(const SampleSite& site, int i, int n, uint32_t seed, bool decorrelate);
// Sample i of n (the total, not per axis) from the cached pattern; a pattern without points
// gives the pixel's hashed shift alone.
KtPoint2 PatternSample2D(const SampleSite& site, int i, int n, uint32_t seed, bool decorrelate);

// What PatternSample2D finds for every sample of one loop at a site: the pattern, the shift and
// the first index. A loop that draws all its samples at once resolves it once instead of per
// sample; the site's split fields must not change meanwhile.
struct PatternLoop2D {
  const SamplePattern* pattern;  // never null
  KtPoint2 shift;
  int64_t first;  // the pattern index of sample 0
};
PatternLoop2D ResolvePatternLoop2D(const SampleSite& site, int n, uint32_t seed, bool decorrelate);
// Sample i of the loop; equal to PatternSample2D with the loop's arguments.
KtPoint2 PatternLoopSample2D(const PatternLoop2D& loop, int i);

}  // namespace kivrel

// A sampler loop at one shading point; lives in the thread's sample pool.
struct KtSamplerIterator {
  const KtShaderGlobals* sg;  // the point sampled for; the caller's to set
  int32_t next;
  int32_t count;  // n^2 in a full loop, 1 in a split loop
  int32_t dimensions;
  uint8_t full;
  const kivrel::SamplePattern* pattern;  // with two or more dimensions
  float offset[2];                       // toroidal shift of the pattern
  kivrel::Stratum1D stratum;             // with one or three dimensions
  kivrel::SplitFields split;
  uint16_t aa_index;
};

namespace kivrel {

// n is per axis.
void SamplerIteratorInit(KtSamplerIterator* it, const SampleSite& site, int n, uint32_t seed, int dimensions);
// Writes dimensions floats; false when the loop is done or its pattern has no points.
bool SamplerIteratorNext(KtSamplerIterator* it, float* out);

}  // namespace kivrel
