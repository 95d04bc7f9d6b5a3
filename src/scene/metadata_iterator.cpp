// Walking the visible metadata of a node type or of one of its parameters. The store keeps
// the items of one parameter together, so the walk starts at the first key of its parameter
// and ends where the parameter changes; names beginning with '_' are stepped over.
#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/strings.h"
#include "scene/metadata_store.h"
#include "scene/node_entry.h"

struct KtMetaDataIterator {
  const KtNodeEntry* entry;
  KtString filter;  // the parameter walked, null for the type itself
  kivrel::MetaDataItems::const_iterator position;
  kivrel::MetaDataItems::const_iterator end;
  KtMetaDataEntry current;  // handed out by each call, overwritten by the next
};

namespace kivrel {
namespace {

bool Visible(const MetaDataKey& key) { return key.name.c_str()[0] != '_'; }

void SkipHidden(KtMetaDataIterator* iter) {
  while (iter->position != iter->end && iter->position->first.param == iter->filter &&
         !Visible(iter->position->first))
    ++iter->position;
}

bool AtEnd(const KtMetaDataIterator* iter) {
  return iter->position == iter->end || iter->position->first.param != iter->filter;
}

KtString FilterOf(const char* param) {
  return param && *param ? InternString(param, std::strlen(param)) : KtString();
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_API KtMetaDataIterator* KiNodeEntryGetMetaDataIterator(const KtNodeEntry* entry, const char* param) {
  if (entry == nullptr) return nullptr;
  KtString filter;
  if (!NoThrow("KiNodeEntryGetMetaDataIterator()", [&] { filter = FilterOf(param); })) return nullptr;
  auto* iter = new (std::nothrow) KtMetaDataIterator{entry, filter, {}, {}, {}};
  if (iter == nullptr) return nullptr;
  // A type without a store leaves both positions value-initialised, which compare equal.
  if (const KtMetaDataStore* mds = entry->metadata) {
    // The null name and the lowest type sort before every item of the parameter.
    iter->position = mds->items.lower_bound(MetaDataKey{iter->filter, KtString(), INT32_MIN});
    iter->end = mds->items.end();
    SkipHidden(iter);
  }
  return iter;
}

KI_API const KtMetaDataEntry* KiMetaDataIteratorGetNext(KtMetaDataIterator* iter) {
  if (iter == nullptr || AtEnd(iter)) return nullptr;
  const auto& [key, value] = *iter->position;
  iter->current.name = key.name;
  iter->current.param = key.param;
  iter->current.type = uint8_t(key.type);
  iter->current.value = value;
  ++iter->position;
  SkipHidden(iter);
  return &iter->current;
}

KI_API bool KiMetaDataIteratorFinished(const KtMetaDataIterator* iter) {
  return iter == nullptr || AtEnd(iter);
}

KI_API void KiMetaDataIteratorDestroy(KtMetaDataIterator* iter) { delete iter; }
