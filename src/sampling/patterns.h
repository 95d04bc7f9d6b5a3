// The point sets behind every two-dimensional sample: the AA position and lens tables of a
// render and the cached patterns of the samplers; and the reorderings that deal one large
// pattern out to the AA samples of a pixel, so that each sample draws a different, well
// spread part of it. Points lie in [0, 1)^2; all randomness comes from the hashes, keyed by
// the pattern seed and the options' AA seed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ki/sampler.h"
#include "ki/types.h"

namespace kivrel {

// The pattern codes. 5 and 8 to 12 have no builder.
enum class PatternCode : uint8_t {
  kRegular = 0,
  kRandom = 1,
  kJittered = 2,
  kMultiJittered = 3,
  kPoissonBestCandidate = 4,
  kDithered = 5,
  kNRooks = 6,
  kSchlick = 7,
  kCorrelatedMultiJittered = KI_DEFAULT_GI_PATTERN,  // the sampler default
};

// The message name of a code; "unnamed" for the codes without one.
const char* PatternName(int code);

// An owned block of elements from the library's allocator; empty after a failed allocation
// (which the allocator reports) or when nothing was asked for. Counts beyond 32 bits fail
// like any allocation that cannot be had.
void* AllocateElements(uint64_t count, size_t size);
void FreeElements(void* block);

template <class T>
class TrackedArray {
 public:
  TrackedArray() = default;
  // count elements, uninitialised.
  static TrackedArray Allocate(uint64_t count) {
    TrackedArray a;
    a.data_.reset(static_cast<T*>(AllocateElements(count, sizeof(T))));
    if (a.data_) a.count_ = uint32_t(count);
    return a;
  }

  T* data() const { return data_.get(); }
  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<T> span() const { return {data_.get(), count_}; }
  T& operator[](uint32_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(T* p) const { FreeElements(p); }
  };
  std::unique_ptr<T[], Free> data_;
  uint32_t count_ = 0;
};

using PointArray = TrackedArray<KtPoint2>;

// A scene may ask for patterns of more points than a render would wait for: the builders and
// groupings count the points they do and look at a stop every so many, and a build that a stop
// cut short is dropped by its caller.
class StopPoll {
 public:
  // Counts `points` more; true once a stop was asked for, which is looked at once a period.
  bool stopping(uint64_t points) {
    if (points < left_) {
      left_ -= points;
      return stopped_;
    }
    left_ = kPeriod;
    return stopped_ = stopped_ || Stopping();
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr uint64_t kPeriod = 1u << 16;
  static bool Stopping();
  uint64_t left_ = kPeriod;
  bool stopped_ = false;
};

// n^2 points of the pattern (n below 1 counts as 1). An unsupported code logs the error
// "unsupported 2D sample pattern: %s (%d)" and gives the regular grid, so that its samplers
// still work. Empty when the points cannot be had or a stop ended the build.
PointArray BuildSamplePattern2D(uint32_t seed, int n, int code, uint32_t aa_seed);

// Best-candidate points on the unit torus, as many as `points` holds (any count, not only a
// square): each new point is the one of 10 hashed candidates farthest from those placed, the
// distance measured over the 3 x 3 wrapped copies. The first m points of a longer run are the
// m-point pattern of the same seeds.
void PoissonBestCandidate2D(uint32_t seed, std::span<KtPoint2> points, uint32_t aa_seed);

// `count` points of the "schlick" construction, not only a square number: one point per row
// stratum, x from a digit-scrambled radical inverse. Empty (after the allocation message) when
// the points or the scratch permutation cannot be had, as for a count beyond 32 bits.
PointArray SchlickPattern2D(uint32_t aa_seed, uint32_t seed, uint64_t count);

// Reorders groups x per_group points in place so that group g is the run
// g * per_group .. (g + 1) * per_group - 1 and each group is spread over the whole square.
// For code 13 both counts must be squares. False when a stop cut the reordering short, which
// leaves the points in no useful order.
bool GroupPatternByStrata(uint32_t seed, int groups, int per_group, int code, std::span<KtPoint2> points,
                          uint32_t aa_seed);

// Deals the (ab)^2 points of a stratified set to G = a^2 groups of P = b^2 points, so that each
// group has one point in every a x a block of the (ab) x (ab) grid, and (for b <= a) the points
// of a group in one row of blocks lie in different fine rows, those in one column of blocks in
// different fine columns. False when a stop cut it short.
bool GroupByLatinSquares(uint32_t seed, int G, int P, std::span<KtPoint2> points, uint32_t aa_seed);

// Orders the points of the box [x0, x1] x [y0, y1] so that every run of four picks from four
// different quadrants, recursively; scratch holds as many points as points. False when a stop
// cut it short.
bool QuadtreeInterleave(float x0, float x1, float y0, float y1, uint32_t seed, std::span<KtPoint2> points,
                        KtPoint2* scratch, uint32_t aa_seed);

}  // namespace kivrel
