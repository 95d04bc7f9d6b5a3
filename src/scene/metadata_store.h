// The metadata of one node type: an ordered map from (parameter, name, type) to a value.
#pragma once

#include <cstddef>

#include "ki/node_entry.h"

namespace kivrel {

KtMetaDataStore* MetaDataStoreCreate();
void MetaDataStoreDestroy(KtMetaDataStore* mds);

// The one insertion routine: a null name is refused with an error, an empty parameter name
// means the node type itself, a STRING value is interned.
void MetaDataStoreSet(KtMetaDataStore* mds, KtString param, KtString name, int type,
                      const KtParamValue* value);
// The value stored under exactly this key, or null.
const KtParamValue* MetaDataStoreFind(const KtMetaDataStore* mds, KtString param, KtString name, int type);

// Typed reads of the items the system itself acts on ("_struct_size", "_synonym",
// "_triggers_rebuild", "always_linear", "linkable", ...); false when the item is absent.
bool MetaDataGetBool(const KtMetaDataStore* mds, KtString param, KtString name, bool* out);
bool MetaDataGetInt(const KtMetaDataStore* mds, KtString param, KtString name, int* out);
bool MetaDataGetStr(const KtMetaDataStore* mds, KtString param, KtString name, KtString* out);

}  // namespace kivrel
