// list_aggregate: a shape whose geometry is a list of other shapes. The session's scene
// root "root" is one; render setup hands it the universe's object list.
#include <cstddef>

#include "core/strings.h"
#include "ki/node_entry.h"
#include "scene/metadata_store.h"

namespace kivrel {
namespace {

struct ListAggregateValues {
  KtShapeValueHead head;
  void* obj_list;  // the member list handed over by render setup, then null again
  uint32_t nobjects;
  uint32_t nkeys;
  KtNode** objects;
};

void SetInt(KtMetaDataStore* mds, KtString name, int i) {
  KtParamValue v;
  v.INT = i;
  MetaDataStoreSet(mds, KtString(), name, KI_TYPE_INT, &v);
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPtr(params, offsetof(ListAggregateValues, obj_list), "obj_list", nullptr);
  SetInt(mds, ks::_struct_size, sizeof(ListAggregateValues));
  SetInt(mds, ks::_base_struct_size, sizeof(KtShapeValueHead));
  KtParamValue on;
  on.BOOL = true;
  MetaDataStoreSet(mds, KtString(), ks::_supports_rebuild, KI_TYPE_BOOLEAN, &on);
}

const KtCommonMethods kCommon = {Parameters, nullptr, nullptr, nullptr};

}  // namespace

extern const KtNodeMethods kListAggregateMethods;
const KtNodeMethods kListAggregateMethods = {&kCommon, nullptr};

}  // namespace kivrel
