// The metadata of one node type: an ordered map from (parameter, name, type) to a value.
//
// Keys compare interned handles as addresses, so the order is stable within one process but
// unrelated to the texts; all items of one parameter lie together, those of the node type
// itself (null parameter) first. Items are never removed singly: the store goes with its
// entry. There is no lock: stores are written while types install and files load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "ki/metadata.h"
#include "ki/node_entry.h"

namespace kivrel {

struct MetaDataKey {
  KtString param;  // null for the node type itself, never the empty text
  KtString name;   // never null
  int32_t type;
};

struct MetaDataKeyLess {
  bool operator()(const MetaDataKey& a, const MetaDataKey& b) const {
    const auto pa = uintptr_t(a.param.handle()), pb = uintptr_t(b.param.handle());
    if (pa != pb) return pa < pb;
    const auto na = uintptr_t(a.name.handle()), nb = uintptr_t(b.name.handle());
    if (na != nb) return na < nb;
    return a.type < b.type;
  }
};

using MetaDataItems = std::map<MetaDataKey, KtParamValue, MetaDataKeyLess>;

}  // namespace kivrel

struct KtMetaDataStore {
  kivrel::MetaDataItems items;
};

namespace kivrel {

KtMetaDataStore* MetaDataStoreCreate();
void MetaDataStoreDestroy(KtMetaDataStore* mds);

// The one insertion routine: a null name is refused with an error, an empty parameter name
// means the node type itself, a STRING value is interned (the value's pointer is the text).
// A second set of the same key replaces the value.
void MetaDataStoreSet(KtMetaDataStore* mds, KtString param, KtString name, int type,
                      const KtParamValue* value);
// The value stored under exactly this key, or null.
const KtParamValue* MetaDataStoreFind(const KtMetaDataStore* mds, KtString param, KtString name, int type);

// Typed reads of the items the system itself acts on ("_struct_size", "_synonym",
// "_triggers_rebuild", "always_linear", "linkable", ...); false when the item is absent.
bool MetaDataGetBool(const KtMetaDataStore* mds, KtString param, KtString name, bool* out);
bool MetaDataGetInt(const KtMetaDataStore* mds, KtString param, KtString name, int* out);
bool MetaDataGetStr(const KtMetaDataStore* mds, KtString param, KtString name, KtString* out);

// The typed writes that built-in node types use from their parameters method.
void MetaDataSetBool(KtMetaDataStore* mds, KtString param, KtString name, bool value);
void MetaDataSetInt(KtMetaDataStore* mds, KtString param, KtString name, int value);
void MetaDataSetStr(KtMetaDataStore* mds, KtString param, KtString name, KtString value);

}  // namespace kivrel
