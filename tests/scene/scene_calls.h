// The node-type and node calls of the scene graph that the link and user parameter tests
// drive, with a shader type made for them.
#pragma once

#include "ki.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/node_types.h"

namespace kivrel::testing {

// A shader with an RGB output and one parameter of each kind that links care about.
inline void TestShaderParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamFlt(params, -1, "Kd", 0.7f);
  KiNodeParamRGB(params, -1, "Kd_color", 1, 1, 1);
  KiNodeParamVec(params, -1, "direction", 0, 0, 1);
  KiNodeParamArray(params, -1, "rotate", KiArray(3, 1, KI_TYPE_FLOAT, 0.0, 0.0, 0.0));
  KiNodeParamArray(params, -1, "inputs", KiArray(2, 1, KI_TYPE_NODE, nullptr, nullptr));
  KiNodeParamStr(params, -1, "filename", "");
  KiNodeParamNode(params, -1, "texture", nullptr);
}

inline const KtCommonMethods kTestShaderCommon = {TestShaderParams, nullptr, nullptr, nullptr};
inline const KtNodeMethods kTestShaderMethods = {&kTestShaderCommon, nullptr};

inline const KtCommonMethods kNoParamsCommon = {NoParams, nullptr, nullptr, nullptr};
inline const KtNodeMethods kNoParamsMethods = {&kNoParamsCommon, nullptr};

// Installs "test_shader" (RGB output), "test_vector_shader" (VECTOR output) and
// "test_filter" (a filter without parameters of its own).
inline void InstallTestTypes() {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_shader", nullptr, &kTestShaderMethods, KI_VERSION);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_VECTOR, "test_vector_shader", nullptr, &kTestShaderMethods,
                     KI_VERSION);
  KiNodeEntryInstall(KI_NODE_FILTER, KI_TYPE_NONE, "test_filter", nullptr, &kNoParamsMethods, KI_VERSION);
}

// Sets a BOOL metadata item of a parameter, as a host may do at any time.
inline void SetParamMetaBool(const KtNode* node, const char* param, const char* name, bool value) {
  KtParamValue v;
  v.BOOL = value;
  MetaDataStoreSet(kivrel::NodeEntryAt(node->entry_index)->metadata, KtString(param), KtString(name),
                   KI_TYPE_BOOLEAN, &v);
}

}  // namespace kivrel::testing
