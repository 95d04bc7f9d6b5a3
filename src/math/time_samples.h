// Time samples: an increasing list of times at which motion keys are taken. A relative time
// u in [0, 1] places the keys evenly; these map between the two.
#pragma once

#include <cstdint>

namespace kivrel {

// Usable for motion: at least two samples, strictly increasing.
inline bool TimeSamplesCheck(uint32_t n, const float* samples) {
  if (n < 2 || !samples) return false;
  for (uint32_t i = 1; i < n; ++i)
    if (!(samples[i] > samples[i - 1])) return false;
  return true;
}

// The time at relative time u, linear between samples placed at 0, 1/(n-1), ..., 1.
inline float TimeSamplesMap(float u, uint32_t n, const float* samples) {
  if (n < 2) return n ? samples[0] : 0.0f;
  const float x = u * float(n - 1);
  if (!(x < float(n - 1))) return samples[n - 1];
  const uint32_t k = x > 0 ? uint32_t(x) : 0;
  const float f = x - float(k);
  return samples[k] + (samples[k + 1] - samples[k]) * f;
}

// The relative time of a time, in [0, 1): the keys are never read past the last segment, so
// times at or beyond the last sample give 0.999999.
inline float TimeSamplesUnmap(float t, uint32_t n, const float* samples) {
  constexpr float kLast = 0.999999f;
  for (uint32_t k = 1; k < n; ++k) {
    if (samples[k] > t) {
      const float u = (float(k - 1) + (t - samples[k - 1]) / (samples[k] - samples[k - 1])) / float(n - 1);
      return u > kLast ? kLast : u;
    }
  }
  return kLast;
}

// The key fraction of a motion-blurred shape at time t: 0 up to the first sample, 0.999999
// from the last on, linear in between, so that the key after the fraction always exists. A
// time that is not a number reads as the first sample.
inline float TimeToKeyFraction(float t, uint32_t n, const float* samples) {
  if (n == 0 || !(t > samples[0])) return 0.0f;
  return TimeSamplesUnmap(t, n, samples);
}

// A key fraction spread over the intervals between keys: the interval and the weight of its
// second key.
struct KeyInterval {
  uint32_t index;
  float fraction;
};

inline KeyInterval KeyIntervalAt(float f, uint32_t intervals) {
  const float p = f * float(intervals);
  uint32_t k = p > 0.0f ? uint32_t(p) : 0;  // p is never negative: truncation is the floor
  if (k >= intervals) k = intervals ? intervals - 1 : 0;
  return {k, p - float(k)};
}

}  // namespace kivrel
