// The filter record that every filter node keeps, the exported calls that make and size it,
// and the weighted mean that all weighted filters share, with the Gaussian's inlined path.
#include "filters/filter_record.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "aov/sample_iterator.h"
#include "core/memory.h"
#include "ki/msg.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "math/fast_math.h"
#include "scene/node.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

void StoreRecord(KtNode* node, FilterRecord* record) {
  node->local_data = reinterpret_cast<uintptr_t>(record) | (node->local_data & kLowBit);
}

FilterRecord* NewRecord() {
  void* block = std::malloc(sizeof(FilterRecord));
  if (!block) {
    LogFailedAllocation(sizeof(FilterRecord));
    return nullptr;
  }
  return new (block) FilterRecord;
}

// A reach far beyond any bucket stays a number that an int can hold.
constexpr float kMaxRadius = 1 << 30;

void SetWidth(FilterRecord* r, float width) {
  r->width = width;
  r->half_width = width * 0.5f;
  r->radius = int32_t(std::fmin(std::ceil(r->half_width - 0.5f), kMaxRadius));
}

}  // namespace

int FilterValueComponents(uint8_t t) {
  switch (t) {
    case KI_TYPE_INT:
    case KI_TYPE_BOOLEAN:
    case KI_TYPE_FLOAT:
      return 1;
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return 3;
    case KI_TYPE_RGBA:
      return 4;
    case KI_TYPE_POINT2:
      return 2;
    default:
      return 0;
  }
}

namespace {

// The weighted sum over one walk: add(k) takes each sample's weight, and the sum of the
// weights is returned. Every path adds the samples in walk order and scales by the reciprocal
// of the same sum, so the Gaussian's inlined paths give the general path's bits.
template <bool (*Next)(KtAOVSampleIterator*), class Weight, class Add>
float WeightedSum(KtAOVSampleIterator* it, Weight weight, Add add) {
  float sum = 0;
  while (Next(it)) {
    if (it->inv_density <= 0) continue;  // a NaN density is kept
    const float k = it->inv_density * weight(it->offset.x, it->offset.y);
    if (k == 0) continue;
    add(k);
    sum += k;  // a sample without a value counts as zero
  }
  return sum;
}

float Normaliser(float sum) { return sum != 0 ? 1.0f / sum : 1.0f; }

// The Gaussian walks the disk only and weighs in place.
template <class Add>
float GaussianSum(KtAOVSampleIterator* it, float width, Add add) {
  const float s = 2.0f / width, s2 = s * s;
  return WeightedSum<AOVSampleIteratorNextInDisk>(
      it, [s2](float dx, float dy) { return GaussianOfDistanceSq(dx * dx + dy * dy, s2); }, add);
}

template <class Add>
float GeneralSum(KtAOVSampleIterator* it, KtFilterWeightFunc weight, float width, Add add) {
  return WeightedSum<KiAOVSampleIteratorGetNext>(
      it, [weight, width](float dx, float dy) { return weight(dx, dy, width); }, add);
}

}  // namespace

float SaneFilterWidth(float width) { return width > 0 && std::isfinite(width) ? width : 1.0f; }

FilterRecord* FilterRecordOf(const KtNode* node) {
  if (!node || !FilterMethodsOf(node)) return nullptr;
  return static_cast<FilterRecord*>(NodeLocalData(node));
}

const KtFilterMethods* FilterMethodsOf(const KtNode* node) {
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  if (!entry || entry->type != KI_NODE_FILTER) return nullptr;
  return static_cast<const KtFilterMethods*>(entry->tmethods);
}

// A width of 0 or less, or one that is not a number, would give every sample a weight of 0 or
// no weight at all, and so a black or undefined image: it is replaced, and the host is told.
void SetFilterWidth(KtNode* node, float width) {
  FilterRecord* r = FilterRecordOf(node);
  if (!r) return;
  const float w = SaneFilterWidth(width);
  if (w != width)
    KiMsgWarning("%s: filter width %g is not a positive number, using %g", NodeName(node), double(width),
                 double(w));
  SetWidth(r, w);
}

float GaussianWeight(float dx, float dy, float width) {
  const float s = 2.0f / width;
  return GaussianOfDistanceSq(dx * dx + dy * dy, s * s);
}

void AccumulateWeightedValue(const void* value, float* out, uint8_t t, float k) {
  if (!value) return;
  const auto* f = static_cast<const float*>(value);
  switch (t) {
    case KI_TYPE_INT:
      out[0] += float(*static_cast<const int32_t*>(value)) * k;
      return;
    case KI_TYPE_BOOLEAN:
      if (*static_cast<const uint8_t*>(value)) out[0] += k;
      return;
    case KI_TYPE_UINT:
      return;
    default:
      for (int i = 0, n = FilterValueComponents(t); i < n; ++i) out[i] += f[i] * k;
  }
}

void ScaleWeightedValue(float* out, uint8_t t, float n) {
  for (int i = 0, c = FilterValueComponents(t); i < c; ++i) out[i] *= n;
}

namespace {

// The Gaussian's sum over a colour of n floats, with the general add's arithmetic in its order.
template <int N>
float GaussianColourSum(KtAOVSampleIterator* it, float width, float* sums) {
  return GaussianSum(it, width, [it, sums](float k) {
    if (const auto* f = reinterpret_cast<const float*>(it->value))
      for (int i = 0; i < N; ++i) sums[i] += f[i] * k;
  });
}

}  // namespace

void FilterWeightedAccumulate(KtAOVSampleIterator* it, uint8_t t, KtFilterWeightFunc weight, void* out,
                              float width) {
  if (!it || !weight || !out) return;
  const float w = SaneFilterWidth(width);
  float* sums = static_cast<float*>(out);
  float sum;
  if (weight == GaussianWeight && t == KI_TYPE_RGB)
    sum = GaussianColourSum<3>(it, w, sums);
  else if (weight == GaussianWeight && t == KI_TYPE_RGBA)
    sum = GaussianColourSum<4>(it, w, sums);
  else
    sum =
        GeneralSum(it, weight, w, [it, sums, t](float k) { AccumulateWeightedValue(it->value, sums, t, k); });
  ScaleWeightedValue(sums, t, Normaliser(sum));
}

void FilterWeightedGroup(KtAOVSampleIterator* it, std::span<const WeightedOutput> outputs,
                         KtFilterWeightFunc weight, float width) {
  if (!it || !weight) return;
  const float w = SaneFilterWidth(width);
  auto add = [it, outputs](float k) {
    for (const WeightedOutput& o : outputs)
      if (o.slot && o.out) AccumulateWeightedValue(AOVValueAt(&it->cursor, o.slot), o.out, o.slot->type, k);
  };
  const float sum = weight == GaussianWeight ? GaussianSum(it, w, add) : GeneralSum(it, weight, w, add);
  for (const WeightedOutput& o : outputs)
    if (o.slot && o.out) ScaleWeightedValue(o.out, o.slot->type, Normaliser(sum));
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

// The calls act on filter nodes only: the local data of any other node is another kind of
// record.
KI_VISIBLE void KiFilterInitialize(KtNode* node, bool requires_depth, const char** required_aovs,
                                   void* data) {
  if (!FilterMethodsOf(node) || NodeLocalData(node)) return;
  FilterRecord* r = NewRecord();
  if (!r) return;
  r->data = data;
  r->required_aovs = required_aovs;
  r->requires_depth = requires_depth;
  StoreRecord(node, r);
}

KI_VISIBLE void KiFilterUpdate(KtNode* node, float width) { SetFilterWidth(node, width); }

KI_VISIBLE void KiFilterDestroy(KtNode* node) {
  FilterRecord* r = FilterRecordOf(node);
  if (!r) return;
  r->~FilterRecord();
  KiFree(r);  // frees through the library's allocator and applies its release rule
  StoreRecord(node, nullptr);
}

KI_VISIBLE void* KiFilterGetLocalData(const KtNode* node) {
  const FilterRecord* r = FilterRecordOf(node);
  return r ? r->data : nullptr;
}

KI_END_DECLS
