#include "sampling/sampling_manager.h"

#include <algorithm>
#include <new>

#include "core/memory.h"
#include "ki/msg.h"
#include "scene/options.h"

namespace kivrel {

SamplingManager::SamplingManager(const SamplingSettings& settings)
    : settings_(settings), slots_(16, Slot{0, nullptr}) {
  settings_.aa_count = std::max(settings_.aa_count, 1);
}

const SamplePattern* SamplingManager::add(uint64_t key, int n, uint32_t seed, uint8_t code, uint8_t plain) {
  try {
    patterns_.reserve(patterns_.size() + 1);
    std::unique_ptr<SamplePattern> pattern = build(n, seed, code, plain);
    insert(key, pattern.get());
    last_ = pattern.get();
    patterns_.push_back(std::move(pattern));
  } catch (const std::bad_alloc&) {
    // The record or the table could not grow: this request samples nothing, and the next
    // one tries again.
    LogFailedAllocation(sizeof(SamplePattern));
    static const SamplePattern kNoPoints;
    last_ = nullptr;
    return &kNoPoints;
  }
  return last_;
}

std::unique_ptr<SamplePattern> SamplingManager::build(int n, uint32_t seed, uint8_t code,
                                                      uint8_t plain) const {
  auto pattern = std::make_unique<SamplePattern>();
  if (n < 1) return pattern;
  if (plain) {
    pattern->points = BuildSamplePattern2D(seed, n, code, settings_.aa_seed);
    return pattern;
  }
  // All AA samples of a pixel draw from one pattern of (E n)^2 points, dealt out in groups.
  const int E = settings_.aa_count;
  const uint32_t t = seed * uint32_t(n) + uint32_t(n);
  const int64_t side = std::min<int64_t>(int64_t(E) * n, INT32_MAX);
  pattern->points = BuildSamplePattern2D(2 * t - 2, int(side), code, settings_.aa_seed);
  if (pattern->points.empty()) return pattern;
  const int groups = E < 2 ? 1 : E * E, per_group = n < 2 ? 1 : n * n;
  // A grouping that a stop cut short leaves the points in no useful order; the render that
  // asked for them is ending.
  if (!GroupPatternByStrata(2 * t - 1, groups, per_group, code, pattern->points.span(), settings_.aa_seed))
    pattern->points = {};
  return pattern;
}

void SamplingManager::insert(uint64_t key, const SamplePattern* pattern) {
  if (2 * (patterns_.size() + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key, mask);
  while (slots_[i].pattern) i = (i + 1) & mask;
  slots_[i] = {key, pattern};
}

void SamplingManager::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{0, nullptr});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.pattern) continue;
    size_t i = Home(s.key, mask);
    while (slots_[i].pattern) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

SamplingSettings RenderSamplingSettings(const OptionsData& options, int32_t aa_samples) {
  return {uint32_t(options.AA_seed), aa_samples > 0 ? aa_samples : 1, options.sample_pattern};
}

}  // namespace kivrel
