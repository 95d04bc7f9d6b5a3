// The record of every filter node: its width and reach, the AOVs it reads besides its input,
// and for weighted filters the weight function that the bucket worker applies itself.
#pragma once

#include <cstdint>
#include <span>

#include "ki/filter.h"
#include "math/fast_math.h"

namespace kivrel {

struct AOVSlot;

struct FilterRecord {
  void* data = nullptr;  // the filter type's own
  float width = 0;
  float half_width = 0;
  int32_t radius = 0;  // neighbour pixels on each side whose samples can reach a pixel
  uint8_t circular = 0;
  const char** required_aovs = nullptr;
  uint8_t requires_depth = 0;
  KtFilterWeightFunc weight = nullptr;
  uint8_t weighted = 0;  // filtered by the worker with weight and width
};

// The width that a record and the weighted mean use: a width that is not a positive finite
// number would give weights of NaN or a reach that never ends, and becomes 1.
float SaneFilterWidth(float width);
// Sets the record's width, half width and pixel reach (the rule of KiFilterUpdate); a width
// that SaneFilterWidth replaces is logged. Nothing for a node without a record.
void SetFilterWidth(KtNode* node, float width);

// The record of a filter node; null without one.
FilterRecord* FilterRecordOf(const KtNode* node);
// The methods of a filter node's type; null for a node that is not a filter.
const KtFilterMethods* FilterMethodsOf(const KtNode* node);

// The weighted mean of the bound AOV over the iterator's samples, into out (zeroed by the
// caller) in the output type for input type t.
void FilterWeightedAccumulate(KtAOVSampleIterator* it, uint8_t t, KtFilterWeightFunc weight, void* out,
                              float width);
// The floats of a filtered value of type t: 1 for INT, BOOL and FLOAT, 2 for POINT2, 3 for
// RGB, VECTOR and POINT, 4 for RGBA, 0 for every other type.
int FilterValueComponents(uint8_t t);
// One output of a group that one walk filters: its slot, whose type is the input type, and
// its destination, zeroed by the caller.
struct WeightedOutput {
  const AOVSlot* slot;
  float* out;
};
// The weighted means of several AOVs of the same samples in one walk, as
// FilterWeightedAccumulate gives each (the Gaussian walks the disk and weighs in place for
// every type); the iterator is aimed at the pixel, bound to any of the slots.
void FilterWeightedGroup(KtAOVSampleIterator* it, std::span<const WeightedOutput> outputs,
                         KtFilterWeightFunc weight, float width);
// The type of a weighted mean of the input type: INT, BOOL and FLOAT give FLOAT; colours,
// vectors, points and POINT2 themselves; KI_TYPE_NONE for the others.
uint8_t WeightedOutputType(uint8_t input);
// Adds k times a value of type t into out.
void AccumulateWeightedValue(const void* value, float* out, uint8_t t, float k);
// Multiplies the components of a weighted sum of type t by n.
void ScaleWeightedValue(float* out, uint8_t t, float n);
// The Gaussian filter's weight function: the worker and the accumulation recognise it and
// take their inlined path.
float GaussianWeight(float dx, float dy, float width);
// The Gaussian of a squared distance r2 for s2 = (2 / width)^2, cut off at e^-2 (0 beyond
// q = r2 s2 = 1). Every inlined Gaussian evaluates this, so that all paths agree bit for bit.
inline float GaussianOfDistanceSq(float r2, float s2) {
  const float q = r2 * s2;
  return q > 1.0f ? 0.0f : fast_expf(-2.0f * q);
}

}  // namespace kivrel
