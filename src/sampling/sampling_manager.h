// The per-thread cache of two-dimensional sample patterns. Every sampler loop asks it for the
// pattern of its (points per axis, seed, code, plain) key; a pattern is built on the first
// request and lives as long as the manager, so repeated loops with the same key share one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sampling/patterns.h"

namespace kivrel {

// The render's values that every pattern depends on, fixed for the life of a manager.
struct SamplingSettings {
  uint32_t aa_seed = 1;  // the options' AA_seed
  int aa_count = 1;      // the effective AA count E per axis: AA_samples when above 0, else 1
  uint8_t pattern_code = KI_DEFAULT_GI_PATTERN;  // the options' pattern of the sampler loops
};

// A built pattern; its points are empty when n was below 1 or the build failed.
struct SamplePattern {
  PointArray points;
};

// The start of a sampler loop at one pixel: its seed after the reseed by depth and layer, the
// pattern shift that the pixel's sample seed gives it, and its pattern. The AA samples of a
// pixel start the same few loops (one a use and a bounce), each a pair of hashes and a pattern
// lookup, so a manager keeps the last ones.
struct LoopSeeds {
  // The key: the pixel's sample seed, the loop's own seed, the layer, and the depth with the
  // decorrelation and plain flags, a bit that marks the slot used and the points per axis.
  uint32_t sample_seed, seed, layer, flags;
  uint32_t reseeded;
  KtPoint2 shift;
  const SamplePattern* pattern;
};

// Each thread writes its own manager's last-key cache on every change of key, so a manager
// takes whole cache lines: managers made one after another must not share one.
class alignas(64) SamplingManager {
 public:
  explicit SamplingManager(const SamplingSettings& settings = {});
  SamplingManager(const SamplingManager&) = delete;
  SamplingManager& operator=(const SamplingManager&) = delete;

  const SamplingSettings& settings() const { return settings_; }

  // The pattern of n points per axis. A plain pattern holds n^2 points; any other holds
  // (E n)^2, grouped into E^2 runs of n^2 points, one run per AA sample of a pixel. Never
  // null; the same key always gives the same record.
  // Asked several times for every camera sample: the lookup is inline, the build is not.
  const SamplePattern* getSampler2D(int n, uint32_t seed, uint8_t code, uint8_t plain) {
    const uint64_t key = Key(n, seed, code, plain);
    if (last_ && key == last_key_) return last_;
    last_key_ = key;
    if (const SamplePattern* found = find(key)) return last_ = found;
    return add(key, n, seed, code, plain);
  }

  // The number of patterns built so far.
  size_t size() const { return patterns_.size(); }

  // The slot where the seeds of a loop are kept, or another loop's that shares it: the caller
  // compares the key and fills the slot anew when it differs.
  LoopSeeds& loopSlot(uint32_t seed, uint32_t depth, uint32_t layer) {
    uint32_t h = seed * 0x9E3779B1u + depth * 0x85EBCA77u + layer * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return loops_[(h ^ h >> 12) & ((1u << kLoopBits) - 1)];
  }
  // A slot that keeps nothing, for a loop too large for the key.
  LoopSeeds& spareLoopSlot() { return loops_[1u << kLoopBits]; }

  static uint64_t Key(int n, uint32_t seed, uint8_t code, uint8_t plain) {
    return uint64_t(seed) | uint64_t(uint16_t(n)) << 32 | uint64_t(code) << 48 | uint64_t(plain) << 56;
  }

 private:
  struct Slot {
    uint64_t key;
    const SamplePattern* pattern;  // null: empty slot
  };

  // A key's first slot. The keys are few, and their seeds are hashes already or small
  // distinct numbers: one multiplication spreads them.
  static size_t Home(uint64_t key, size_t mask) {
    const uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ h >> 32) & mask;
  }
  const SamplePattern* find(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(key, mask);; i = (i + 1) & mask) {
      if (!slots_[i].pattern) return nullptr;
      if (slots_[i].key == key) return slots_[i].pattern;
    }
  }
  // Builds and keeps the pattern of a key not yet seen.
  const SamplePattern* add(uint64_t key, int n, uint32_t seed, uint8_t code, uint8_t plain);
  void insert(uint64_t key, const SamplePattern* pattern);
  void grow();
  std::unique_ptr<SamplePattern> build(int n, uint32_t seed, uint8_t code, uint8_t plain) const;

  SamplingSettings settings_;
  // Open addressing with linear probing over a power-of-two table, at most half full.
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<SamplePattern>> patterns_;
  uint64_t last_key_ = 0;
  const SamplePattern* last_ = nullptr;  // null until the first request
  // A pixel asks for about fourteen loops; a collision only costs the hashes again.
  static constexpr int kLoopBits = 6;
  LoopSeeds loops_[(1 << kLoopBits) + 1] = {};
};

struct OptionsData;

// The settings of a render's pattern caches: the options' seed and pattern selector and the
// render's AA count (one for a progressive render).
SamplingSettings RenderSamplingSettings(const OptionsData& options, int32_t aa_samples);

}  // namespace kivrel
