// The node-type and node calls of the scene graph that the link and user parameter tests
// drive, with a shader type made for them.
#pragma once

#include "ki.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"

KI_BEGIN_DECLS
KI_VISIBLE void KiNodeEntryInstall(int type, uint8_t output_type, const char* name, const char* filename,
                                   const KtNodeMethods* methods, const char* version);
KI_VISIBLE void KiNodeParamFlt(KtList* params, int varoffset, const char* name, float d);
KI_VISIBLE void KiNodeParamRGB(KtList* params, int varoffset, const char* name, float r, float g, float b);
KI_VISIBLE void KiNodeParamVec(KtList* params, int varoffset, const char* name, float x, float y, float z);
KI_VISIBLE void KiNodeParamStr(KtList* params, int varoffset, const char* name, const char* d);
KI_VISIBLE void KiNodeParamNode(KtList* params, int varoffset, const char* name, KtNode* d);
KI_VISIBLE void KiNodeParamArray(KtList* params, int varoffset, const char* name, KtArray* d);
KI_VISIBLE KtNode* KiNode(const char* type);
KI_VISIBLE bool KiNodeDestroy(KtNode* node);
KI_VISIBLE KtNode* KiNodeClone(const KtNode* node);
KI_VISIBLE const char* KiNodeGetName(const KtNode* node);
KI_VISIBLE void KiNodeSetStr(KtNode* node, const char* name, const char* value);
KI_VISIBLE void KiNodeSetInt(KtNode* node, const char* name, int value);
KI_VISIBLE int KiNodeGetInt(const KtNode* node, const char* name);
KI_VISIBLE void KiNodeSetArray(KtNode* node, const char* name, KtArray* array);
KI_VISIBLE KtArray* KiNodeGetArray(const KtNode* node, const char* name);
KI_END_DECLS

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

inline void NoParams(KtList*, KtMetaDataStore*) {}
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
