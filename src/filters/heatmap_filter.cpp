// heatmap_filter: the mean magnitude of the samples of a pixel on a colour ramp between
// "minimum" and "maximum": blue for low values, green in the middle, red for high ones.
#include <cmath>
#include <cstring>

#include "filters/filter_record.h"
#include "filters/sample_values.h"
#include "ki/node_entry.h"

namespace kivrel {
namespace {

enum Param { kMinimum, kMaximum };

uint8_t OutputType(const KtNode*, const void*, uint8_t input) {
  switch (input) {
    case KI_TYPE_INT:
    case KI_TYPE_FLOAT:
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT2:
      return KI_TYPE_RGBA;
    default:
      return KI_TYPE_NONE;
  }
}

// A sample's magnitude: the value of a number, the length of a colour (alpha aside), a vector
// or a 2D point; 0 for any other type.
float Magnitude(const KtAOVSampleIterator* it, uint8_t t) {
  float v[4] = {};
  switch (SampleComponents(it, t, v)) {
    case 1:
      return v[0];
    case 2:
      return std::sqrt(v[0] * v[0] + v[1] * v[1]);
    case 3:
    case 4:
      return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    default:
      return 0;
  }
}

// Where a lies between lo and hi, in [0, 1]; a NaN counts as lo. With lo equal to hi the ramp
// is a step: 0 below the value, 1 from it on.
float RampPosition(float a, float lo, float hi) {
  if (!(hi != lo)) return a < lo ? 0.0f : 1.0f;
  float c = a > lo ? a : lo;
  c = c < hi ? c : hi;
  return (c - lo) / (hi - lo);
}

void FilterPixel(const KtNode*, const void* params, KtAOVSampleIterator* it, void* out, uint8_t t) {
  const auto* p = static_cast<const KtParamValue*>(params);
  float s = 0;
  int n = 0;
  while (KiAOVSampleIteratorGetNext(it)) {
    s += Magnitude(it, t);
    ++n;
  }
  const float a = n ? s / float(n) : 0.0f;
  const float x = RampPosition(a, p[kMinimum].FLT, p[kMaximum].FLT);
  const KtRGBA c = {x * x, 4 * x - 4 * x * x, (1 - x) * (1 - x), 1};
  std::memcpy(out, &c, sizeof c);
}

void Parameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamFlt(params, -1, "minimum", 0);
  KiNodeParamFlt(params, -1, "maximum", 1);
}
void Initialize(KtNode* node, void*) { KiFilterInitialize(node, false, nullptr, nullptr); }
void Update(KtNode* node, void*) { SetFilterWidth(node, 1); }
void Finish(KtNode* node) { KiFilterDestroy(node); }

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtFilterMethods kFilter = {OutputType, FilterPixel};

}  // namespace

extern const KtNodeMethods kHeatmapFilterMethods;
const KtNodeMethods kHeatmapFilterMethods = {&kCommon, &kFilter};

}  // namespace kivrel
