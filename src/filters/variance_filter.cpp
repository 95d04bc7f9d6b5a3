// variance_filter: the sample variance of the samples around a pixel, per component, or with
// "scalar_mode" one number, the length of the vector of the component variances. Fewer than
// two samples have no spread: their variance is 0.
#include <cmath>

#include "filters/filter_record.h"
#include "filters/sample_values.h"
#include "ki/node_entry.h"

namespace kivrel {
namespace {

enum Param { kWidth, kScalarMode };

bool ScalarMode(const void* params) { return static_cast<const KtParamValue*>(params)[kScalarMode].BOOL; }

uint8_t OutputType(const KtNode*, const void* params, uint8_t input) {
  if (ScalarMode(params)) return KI_TYPE_FLOAT;
  return WeightedOutputType(input);
}

// Welford's running mean and sum of squared deviations, per component.
struct Spread {
  int64_t n = 0;
  int components = 0;
  double mean[4] = {}, m2[4] = {};

  void add(const float* x, int count) {
    ++n;
    components = count;
    for (int i = 0; i < count; ++i) {
      const double delta = x[i] - mean[i];
      mean[i] += delta / double(n);
      m2[i] += delta * (x[i] - mean[i]);
    }
  }
  double variance(int i) const { return n < 2 ? 0.0 : m2[i] / double(n - 1); }
  double length() const {
    double s = 0;
    for (int i = 0; i < components; ++i) s += m2[i] * m2[i];
    return n < 2 ? 0.0 : std::sqrt(s) / double(n - 1);
  }
};

void FilterPixel(const KtNode*, const void* params, KtAOVSampleIterator* it, void* out, uint8_t t) {
  Spread spread;
  while (KiAOVSampleIteratorGetNext(it)) {
    float x[4] = {};
    spread.add(x, SampleComponents(it, t, x));
  }
  auto* o = static_cast<float*>(out);
  if (ScalarMode(params)) {
    o[0] = float(spread.length());
    return;
  }
  const int c = FilterValueComponents(t);
  for (int i = 0; i < c; ++i) o[i] = float(spread.variance(i));
  if (t == KI_TYPE_RGBA) o[3] = 1;
}

void Parameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamFlt(params, -1, "width", 2);
  KiNodeParamBool(params, -1, "scalar_mode", false);
}
void Initialize(KtNode* node, void*) { KiFilterInitialize(node, false, nullptr, nullptr); }
void Update(KtNode* node, void* values) {
  SetFilterWidth(node, static_cast<const KtParamValue*>(values)[kWidth].FLT);
}
void Finish(KtNode* node) { KiFilterDestroy(node); }

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtFilterMethods kFilter = {OutputType, FilterPixel};

}  // namespace

extern const KtNodeMethods kVarianceFilterMethods;
const KtNodeMethods kVarianceFilterMethods = {&kCommon, &kFilter};

}  // namespace kivrel
