// Node types that declare one parameter of every type, installed as a plug-in installs them:
// a shader with a value structure, a shader with 16-byte slots, a shape whose structure
// begins with the shape value head, a shape that declares a common parameter itself (so its
// common block is laid out differently), and a shape type named "procedural". Each test runs
// in a session of its own, so the types are installed anew for every test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/strings.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/universe.h"

namespace kivrel::testing {

// The values every test type declares, in declaration order.
struct OwnValues {
  uint8_t b;
  int32_t i;
  uint32_t u;
  uint8_t bo;
  float f;
  KtRGB c;
  KtRGBA ca;
  KtVector v;
  KtPoint p;
  KtPoint2 p2;
  KtString s;
  void* ptr;
  KtNode* n;
  KtArray* a;
  KtArray* nodes;
  KtArray* mats;
  float m[4][4];
  uint8_t e;
};

// A structure layout keeps "name" at the start, where the installer places it.
struct ShaderValues {
  KtString name;
  OwnValues own;
};
struct ShapeValues {
  KtShapeValueHead head;
  OwnValues own;
};
// A shape that declares "ray_bias" itself, ahead of its own values.
struct OwnCommonShapeValues {
  KtShapeValueHead head;
  float ray_bias;
  OwnValues own;
};

inline const char* kModes[] = {"off", "linear", "quadratic", nullptr};

// The positions of the declarations: a type's own parameters come first.
enum ParamIndex : uint16_t {
  kB,
  kI,
  kU,
  kBo,
  kF,
  kC,
  kCa,
  kV,
  kP,
  kP2,
  kS,
  kPtr,
  kN,
  kA,
  kNodes,
  kMats,
  kM,
  kE,
  kOwnCount
};

inline void SetEntryInt(KtMetaDataStore* mds, KtString name, int value) {
  KtParamValue v;
  v.INT = value;
  MetaDataStoreSet(mds, KtString(), name, KI_TYPE_INT, &v);
}

// Declares the own values at `base` (a structure's start of OwnValues); kSize 0 keeps slots.
template <size_t kBase, size_t kSize>
void AllTypesParams(KtList* params, KtMetaDataStore* mds) {
#define KI_AT(field) int(kBase + offsetof(OwnValues, field))
  static const KtMatrix kIdentity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  KiNodeParamByte(params, KI_AT(b), "b", 0);
  KiNodeParamInt(params, KI_AT(i), "i", 0);
  KiNodeParamUInt(params, KI_AT(u), "u", 0);
  KiNodeParamBool(params, KI_AT(bo), "bo", false);
  KiNodeParamFlt(params, KI_AT(f), "f", 0.25f);
  KiNodeParamRGB(params, KI_AT(c), "c", 0, 0, 0);
  KiNodeParamRGBA(params, KI_AT(ca), "ca", 0, 0, 0, 0);
  KiNodeParamVec(params, KI_AT(v), "v", 0, 0, 0);
  KiNodeParamPnt(params, KI_AT(p), "p", 0, 0, 0);
  KiNodeParamPnt2(params, KI_AT(p2), "p2", 0, 0);
  KiNodeParamStr(params, KI_AT(s), "s", "");
  KiNodeParamPtr(params, KI_AT(ptr), "ptr", nullptr);
  KiNodeParamNode(params, KI_AT(n), "n", nullptr);
  KiNodeParamArray(params, KI_AT(a), "a", KiArrayAllocate(0, 1, KI_TYPE_POINT));
  KiNodeParamArray(params, KI_AT(nodes), "nodes", KiArrayAllocate(0, 1, KI_TYPE_NODE));
  KiNodeParamArray(params, KI_AT(mats), "mats", KiArrayAllocate(0, 1, KI_TYPE_MATRIX));
  KiNodeParamMtx(params, KI_AT(m), "m", &kIdentity);
  KiNodeParamEnum(params, KI_AT(e), "e", 0, kModes);
#undef KI_AT
  if (kSize) SetEntryInt(mds, ks::_struct_size, int(kSize));
  KtParamValue synonym;
  synonym.STR = KtString("old_f");
  MetaDataStoreSet(mds, KtString("f"), ks::_synonym, KI_TYPE_STRING, &synonym);
  KtParamValue yes;
  yes.BOOL = true;
  MetaDataStoreSet(mds, KtString("p"), ks::_triggers_rebuild, KI_TYPE_BOOLEAN, &yes);
}

inline void AllTypesOwnCommonParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamFlt(params, offsetof(OwnCommonShapeValues, ray_bias), "ray_bias", 1e-6f);
  AllTypesParams<offsetof(OwnCommonShapeValues, own), sizeof(OwnCommonShapeValues)>(params, mds);
}

template <void (*Parameters)(KtList*, KtMetaDataStore*)>
const KtNodeMethods* ValuesMethodsOf() {
  static const KtCommonMethods common = {Parameters, nullptr, nullptr, nullptr};
  static const KtNodeMethods methods = {&common, nullptr};
  return &methods;
}

inline void InstallValuesTypes() {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "values_struct", nullptr,
                     ValuesMethodsOf<AllTypesParams<offsetof(ShaderValues, own), sizeof(ShaderValues)>>(),
                     nullptr);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "values_slots", nullptr,
                     ValuesMethodsOf<AllTypesParams<0, 0>>(), nullptr);
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "values_shape", nullptr,
                     ValuesMethodsOf<AllTypesParams<offsetof(ShapeValues, own), sizeof(ShapeValues)>>(),
                     nullptr);
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "values_own_common", nullptr,
                     ValuesMethodsOf<AllTypesOwnCommonParams>(), nullptr);
  KiNodeEntryUninstall("procedural");  // the built-in one gives way to the test's
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "procedural", nullptr,
                     ValuesMethodsOf<AllTypesParams<offsetof(ShapeValues, own), sizeof(ShapeValues)>>(),
                     nullptr);
}

class ValuesTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    InstallValuesTypes();
    Forget();  // installation is not what the tests look at
  }
  void TearDown() override {
    for (KtNode* node : made_) KiNodeDestroy(node);
    made_.clear();
    LoggedTest::TearDown();
  }
  KtNode* Make(const char* type) {
    KtNode* node = KiNode(type);
    if (node) made_.push_back(node);
    return node;
  }
  void Disown(KtNode* node) { std::erase(made_, node); }
  void DisownAll() { made_.clear(); }
  // The summary byte of the node's flags, after the last parameter's.
  static uint8_t Summary(const KtNode* node) { return node->param_flags[KiNodeGetNodeEntry(node)->nparams]; }
  static uint16_t IndexOf(const KtNode* node, const char* name) {
    return KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(node), name)->index;
  }

 private:
  std::vector<KtNode*> made_;
};

}  // namespace kivrel::testing
