// The steps of a march where light can scatter, and three ways of picking a distance among
// them: uniform over the steps, following the scattering with its falloff inside a step, and
// equi-angular around a light. Made on the stack for one ray; each can draw a distance and
// give the density of any distance.
#pragma once

#include <cstdint>

#include "trace/volume_integrate.h"

namespace kivrel {

struct MemPool;

// Appends a segment, growing the storage from the pool to the next power of two; false when
// the pool cannot supply it (the segment is then dropped).
bool AppendScatterSegment(ScatterSegmentList* list, const ScatterSegment& segment, MemPool* pool);

class VolumeSampleDistribution {
 public:
  // Draws a distance for u in [0, 1) and writes the index of its segment (the count when it
  // falls outside every segment) and its density.
  virtual float sample(uint32_t* index, float* pdf, float u) const = 0;
  // The density of distance t in segment index.
  virtual float pdf(uint32_t index, float t) const = 0;

 protected:
  explicit VolumeSampleDistribution(const ScatterSegmentList* list) : list_(list) {}
  ~VolumeSampleDistribution() = default;
  const ScatterSegmentList* list_;
};

class UniformVolumeSampleDistribution final : public VolumeSampleDistribution {
 public:
  explicit UniformVolumeSampleDistribution(const ScatterSegmentList* list) : VolumeSampleDistribution(list) {}
  float sample(uint32_t* index, float* pdf, float u) const override;
  float pdf(uint32_t index, float t) const override;
};

class DensityVolumeSampleDistribution final : public VolumeSampleDistribution {
 public:
  explicit DensityVolumeSampleDistribution(const ScatterSegmentList* list) : VolumeSampleDistribution(list) {}
  float sample(uint32_t* index, float* pdf, float u) const override;
  float pdf(uint32_t index, float t) const override;
};

// Around the point at ray distance t_closest and distance `distance` from the ray; the angles
// are those of the list's first start and last end seen from it. Needs a positive distance and
// a non-empty angle range.
class EquiAngularVolumeSampleDistribution final : public VolumeSampleDistribution {
 public:
  EquiAngularVolumeSampleDistribution(const ScatterSegmentList* list, float t_closest, float distance);
  float sample(uint32_t* index, float* pdf, float u) const override;
  float pdf(uint32_t index, float t) const override;
  // Whether the light lies off the ray's line and sees the segments under some angle.
  bool usable() const { return distance_ > 0 && theta_b_ - theta_a_ > 0; }

 private:
  float t_closest_, distance_, theta_a_, theta_b_;
};

}  // namespace kivrel
