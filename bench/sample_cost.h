// The cost of one more camera sample a pixel in a scene: two child processes that take turns,
// one at kLowAA and one at kHighAA camera samples a pixel (squared), round after round; the
// first round builds the geometry, the later ones give medians:
//   sample_s              pixel rendering of the high render over its samples
//   one_more_sample_s     the slope: the two renders' difference in pixel rendering over their
//                         samples' difference, so that what a render spends once does not count
//   cpu_one_more_sample_s the same slope in the processor time of the whole renders, which the
//                         machine's other work disturbs less than it does a wall clock
//   low_pixel_s, high_pixel_s, mrays_per_s (of the high render), peak_resident_mb
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "child_renders.h"

namespace kivrel::bench {

constexpr int kSampleCostRounds = 5;  // the first builds the geometry
constexpr int kLowAA = 2, kHighAA = 4;

// `scene(aa)` gives the scene of one side at aa x aa camera samples a pixel.
inline void MeasureSampleCost(benchmark::State& state, int threads,
                              const std::function<ChildScene(int)>& scene) {
  const double low_samples = kLowAA * kLowAA, high_samples = kHighAA * kHighAA;
  for (auto _ : state) {
    ChildGroup low(1, threads, kSampleCostRounds, scene(kLowAA), 900);
    ChildGroup high(1, threads, kSampleCostRounds, scene(kHighAA), 900);
    std::vector<double> low_s, high_s, per_sample, slope, cpu_slope, mrays;
    double peak_kb = 0;
    bool ok = true;
    for (int round = 0; round < kSampleCostRounds && ok; ++round) {
      Round rl, rh;
      ok = low.round(&rl) && high.round(&rh);
      if (!ok || round == 0) continue;
      const RenderReport &l = rl.children[0], &h = rh.children[0];
      low_s.push_back(l.pixels);
      high_s.push_back(h.pixels);
      per_sample.push_back(h.pixels / high_samples);
      slope.push_back((h.pixels - l.pixels) / (high_samples - low_samples));
      cpu_slope.push_back((h.cpu - l.cpu) / (high_samples - low_samples));
      mrays.push_back(h.rays / (h.end - h.start) * 1e-6);
      peak_kb = std::max(h.peak_resident_kb, l.peak_resident_kb);
    }
    if (!(low.finish() && high.finish() && ok)) {
      state.SkipWithError("a render failed");
      return;
    }
    state.counters["low_pixel_s"] = Median(low_s);
    state.counters["high_pixel_s"] = Median(high_s);
    state.counters["sample_s"] = Median(per_sample);
    state.counters["one_more_sample_s"] = Median(slope);
    state.counters["cpu_one_more_sample_s"] = Median(cpu_slope);
    state.counters["mrays_per_s"] = Median(mrays);
    state.counters["peak_resident_mb"] = peak_kb / 1024;
  }
}

}  // namespace kivrel::bench
