// closest_filter and farthest_filter: the pixel takes the value of the sample nearest to, or
// farthest from, the camera by its Z. The farthest filter can also let every stored depth of
// each sample compete ("all_hits"). Ties and NaN depths never replace the kept sample.
#include <cstring>

#include "aov/sample_iterator.h"
#include "core/strings.h"
#include "filters/filter_record.h"
#include "filters/sample_values.h"
#include "ki/node_entry.h"

namespace kivrel {
namespace {

enum FarthestParam { kDomain };
enum Domain { kFirstHit, kAllHits };

const char* kDomains[] = {"first_hit", "all_hits", nullptr};
const char* kRequiredAOVs[] = {"FLOAT Z", nullptr};

bool AllHits(const void* params) { return static_cast<const KtParamValue*>(params)[kDomain].INT == kAllHits; }

// Z of the iterator's sample at its depth; 0 when absent.
float DepthOf(const KtAOVSampleIterator* it, const AOVSlot* z) {
  float v = 0;
  if (const uint8_t* at = z ? AOVValueAt(&it->cursor, z) : nullptr) std::memcpy(&v, at, sizeof v);
  return v;
}

template <bool kFarthest>
struct Pick {
  const AOVSlot* z_slot = nullptr;  // looked up once a pixel, not once a sample
  uint8_t value[16] = {};
  float z = 0;
  bool first = true;

  void consider(const KtAOVSampleIterator* it, uint8_t t) {
    const float sz = DepthOf(it, z_slot);
    if (!first && !(kFarthest ? sz > z : sz < z)) return;
    first = false;
    z = sz;
    std::memset(value, 0, sizeof value);
    ReadPickedValue(it, t, value);
  }
};

// Every stored depth of the sample: depth 0 is read whether it holds a value or not.
template <bool kFarthest>
void ConsiderDepths(KtAOVSampleIterator* it, uint8_t t, Pick<kFarthest>* pick) {
  AOVSampleCursorSetDepth(&it->cursor, 0);
  pick->consider(it, t);
  while (KiAOVSampleIteratorGetNextDepth(it)) pick->consider(it, t);
}

template <bool kFarthest>
struct DepthPickFilter {
  static void Parameters(KtList* params, KtMetaDataStore*) {
    if (kFarthest) KiNodeParamEnum(params, -1, "domain", kFirstHit, kDomains);
  }
  // Whether the filter reads depth by depth is settled when its record is made.
  static void Initialize(KtNode* node, void* values) {
    KiFilterInitialize(node, kFarthest && AllHits(values), kRequiredAOVs, nullptr);
  }
  static void Update(KtNode* node, void*) { SetFilterWidth(node, 1); }
  static void Finish(KtNode* node) { KiFilterDestroy(node); }

  static uint8_t OutputType(const KtNode*, const void*, uint8_t input) { return input; }

  static void FilterPixel(const KtNode*, const void* params, KtAOVSampleIterator* it, void* out, uint8_t t) {
    const bool all_hits = kFarthest && AllHits(params);
    Pick<kFarthest> pick;
    if (it->layout) pick.z_slot = FindAOVSlot(it->layout, ks::Z, KI_TYPE_FLOAT);
    while (KiAOVSampleIteratorGetNext(it)) {
      if (all_hits)
        ConsiderDepths(it, t, &pick);
      else
        pick.consider(it, t);
    }
    std::memcpy(out, pick.value, PickedValueSize(t));  // POINTER and NODE outputs are left alone
  }

  static constexpr KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
  static constexpr KtFilterMethods kFilter = {OutputType, FilterPixel};
  static constexpr KtNodeMethods kMethods = {&kCommon, &kFilter};
};

}  // namespace

extern const KtNodeMethods kClosestFilterMethods, kFarthestFilterMethods;
const KtNodeMethods kClosestFilterMethods = DepthPickFilter<false>::kMethods;
const KtNodeMethods kFarthestFilterMethods = DepthPickFilter<true>::kMethods;

}  // namespace kivrel
