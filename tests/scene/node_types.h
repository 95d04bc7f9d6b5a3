// Small node types that tests install as a plug-in would.
#pragma once

#include <cstddef>

#include "core/simple_hash.h"
#include "core/strings.h"
#include "ki.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"
#include "scene/universe.h"

namespace kivrel::testing {

inline void SetEntryInt(KtMetaDataStore* mds, const char* name, int i) {
  KtParamValue v;
  v.INT = i;
  MetaDataStoreSet(mds, KtString(), KtString(name), KI_TYPE_INT, &v);
}

// A type that declares nothing but its value size.
template <int kSize>
void SizeOnly(KtList*, KtMetaDataStore* mds) {
  SetEntryInt(mds, "_struct_size", kSize);
}
inline void NoParams(KtList*, KtMetaDataStore*) {}
// A light type with nothing but the common light head.
inline void LightHeadOnly(KtList*, KtMetaDataStore* mds) {
  SetEntryInt(mds, "_struct_size", kLightHeadSize);
  SetEntryInt(mds, "_base_struct_size", kLightHeadSize);
}

template <void (*Parameters)(KtList*, KtMetaDataStore*)>
const KtNodeMethods* MethodsOf() {
  static const KtCommonMethods common = {Parameters, nullptr, nullptr, nullptr};
  static const KtNodeMethods methods = {&common, nullptr};
  return &methods;
}

inline const KtParamEntry* Param(const KtNode* node, const char* name) {
  return NodeEntryFindParam(node->getNodeEntry(), KtString(name));
}
inline KtParamValue Read(const KtNode* node, const char* name) {
  return ParamRead(node, node->getNodeEntry(), Param(node, name));
}
// A write as the setters make it: the value, then the marks.
inline void Write(KtNode* node, const char* name, const KtParamValue& v) {
  const KtParamEntry* p = Param(node, name);
  ParamWrite(node, node->getNodeEntry(), p, v);
  NodeMarkParamSet(node, p->index);
}
inline KtNode* Make(const char* type) { return NodeCreate(TheUniverse(), KtString(type)); }
inline KtNode* Named(const char* name) {
  return static_cast<KtNode*>(TheUniverse()->name_map->lookup(KtString(name)));
}

}  // namespace kivrel::testing
