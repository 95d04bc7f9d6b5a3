// Sample dimensions drawn once per AA sample rather than by a sampler loop (the shutter time
// of a camera sample, the transparency samples of camera rays). A value has two parts: a
// per-pixel offset from an ordered dither matrix tiled over the screen with a hashed shift,
// and a stratum from a per-count table that pairs each cell of the pixel's n x n AA grid with
// one of the n^2 strata, so that the extra dimension is stratified across the AA samples and
// decorrelated from the position.
#pragma once

#include <array>
#include <cstdint>

#include "sampling/patterns.h"

namespace kivrel {

inline constexpr int kDitherSize = 128;
// The largest per-axis AA count with a stratum table: sample indices and strata are 16 bits.
inline constexpr int kMaxAACount = 255;
// The finest progressive stride is 2^15 pixels.
inline constexpr int kMinAASamples = -15;

// Entry [tx][ty] of the dither matrix; the 16384 entries are 0 .. 16383, each once.
uint16_t DitherValue(int tx, int ty);

class StratumTables {
 public:
  static constexpr int kVariants = 256;

  // Builds the table of the AA count aa (the AA_samples option, clamped to -15 .. 255) and
  // sets the pixel divisor: a progressive render (aa < 0) shares one dither cell among the
  // pixels of a block and uses the table of count 1. A table that cannot be allocated stays
  // absent (the allocator reports it), and its samples keep the dither value alone.
  void build(int aa);
  // Frees every table.
  void clear();

  // The value in [0, 1) for pixel (x, y), seed, spp = E^2 samples per pixel and the AA
  // position (px, py) in the pixel.
  float ditheredPixelSample(int x, int y, uint32_t seed, uint32_t spp, float px, float py) const;

  int divisor() const { return divisor_; }
  // The n^2 strata of variant v of count n, or null when that table is absent.
  const uint16_t* variant(int n, int v) const;

 private:
  std::array<TrackedArray<uint16_t>, kMaxAACount + 1> slots_;
  int divisor_ = 1;
};

// The process-wide tables: built and freed by render setup while no worker runs, read without
// locks by every render thread.
StratumTables& TheStratumTables();
void BuildSamplePermutationTables(int aa);
void FreeSamplePermutationTables();
float DitheredPixelSample(int x, int y, uint32_t seed, uint32_t spp, float px, float py);

}  // namespace kivrel
