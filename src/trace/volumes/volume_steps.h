// The steps of a march through a volume stretch, shared by camera rays, shadow rays and deep
// samples: equal steps shifted by a jitter, clipped to the stretch, each shaded at its middle.
#pragma once

#include <cmath>
#include <cstdint>

namespace kivrel {

struct VolumeStep {
  float a, b;  // the step's bounds along the ray
  float t;     // where it is shaded

  float length() const { return b - a; }
};

class VolumeSteps {
 public:
  // A stretch so long, or a step so short, that it would take more steps than this is
  // marched with longer steps instead: the march must end whatever the transform and range.
  static constexpr float kMaxSteps = float(1 << 20);

  // [a0, b0] in steps of `step` shifted back by jitter x step, jitter in [0, 1). A step that is
  // not positive (a singular transform, a bad density) leaves nothing to march; an infinite
  // one, a single sample.
  VolumeSteps(float a0, float b0, float step, float jitter) : a0_(a0), b0_(b0), step_(step), jitter_(jitter) {
    if (!(step > 0)) return;
    const float length = b0 - a0;
    if (!(length > step)) {
      count_ = 1;
      return;
    }
    if (length / step > kMaxSteps) step_ = length / kMaxSteps;
    count_ = uint32_t(std::ceil(length / step_ + jitter));
  }

  uint32_t count() const { return count_; }

  // A single step covers the whole stretch at a jittered point; otherwise step i is the
  // i-th of the shifted grid, clipped.
  VolumeStep operator[](uint32_t i) const {
    if (count_ == 1) return {a0_, b0_, a0_ + (b0_ - a0_) * (0.99999994f - jitter_)};
    const float s = a0_ + (float(i) - jitter_) * step_;
    const float a = s > a0_ ? s : a0_;
    const float e = s + step_;
    const float b = e < b0_ ? e : b0_;
    return {a, b, 0.5f * (a + b)};
  }

  // Calls f(step) for each step of positive length, in order, while f returns true; false
  // when f stopped the march.
  template <class F>
  bool each(F&& f) const {
    for (uint32_t i = 0; i < count_; ++i) {
      const VolumeStep s = (*this)[i];
      if (!(s.length() > 0)) continue;  // nothing to integrate, and ln(T) / 0 to avoid
      if (!f(s)) return false;
    }
    return true;
  }

 private:
  float a0_, b0_, step_, jitter_;
  uint32_t count_ = 0;
};

}  // namespace kivrel
