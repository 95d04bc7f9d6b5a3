// Two node types that declare one parameter of every type, one with a value structure and one
// with 16-byte slots, and a small options type with an ignore list; installed once per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/strings.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/universe.h"

namespace kivrel {
// Installation of a hand-made entry; the node-type table provides it.
uint32_t StandInInstallEntry(KtNodeEntry* entry);
void StandInResetUniverse();
void StandInAddUserParam(KtNode* node, const char* name, uint8_t category, uint8_t type, int32_t index);
}  // namespace kivrel

namespace kivrel::testing {

// The value structure of the structure-layout type.
struct AllTypes {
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
  const char* s;
  void* ptr;
  KtNode* n;
  KtArray* a;
  KtArray* nodes;
  KtArray* mats;
  float m[4][4];
  uint8_t e;
  uint16_t flags;  // seven packed booleans, bits 0 to 6; bits 7 to 9 belong to the shape
  const char* name;
};

inline const char* kModes[] = {"off", "linear", "quadratic", nullptr};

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
  kFlag0,
  kFlag6 = kFlag0 + 6,
  kName,
  kParamCount
};

inline void Declare(KtParamEntry* params, uint16_t index, const char* name, int type, int32_t offset) {
  KtParamEntry& p = params[index];
  p.type = uint16_t(type);
  p.index = index;
  p.name = KtString(name);
  p.offset = offset;
  p.mask = 0;
  p.bit = 0;
}

inline KtNodeEntry* MakeAllTypesEntry(const char* type_name, bool structure,
                                      int16_t node_type = KI_NODE_SHADER) {
  auto* params = new KtParamEntry[kParamCount]();
  Declare(params, kB, "b", KI_TYPE_BYTE, offsetof(AllTypes, b));
  Declare(params, kI, "i", KI_TYPE_INT, offsetof(AllTypes, i));
  Declare(params, kU, "u", KI_TYPE_UINT, offsetof(AllTypes, u));
  Declare(params, kBo, "bo", KI_TYPE_BOOLEAN, offsetof(AllTypes, bo));
  Declare(params, kF, "f", KI_TYPE_FLOAT, offsetof(AllTypes, f));
  params[kF].default_value.FLT = 0.25f;
  Declare(params, kC, "c", KI_TYPE_RGB, offsetof(AllTypes, c));
  Declare(params, kCa, "ca", KI_TYPE_RGBA, offsetof(AllTypes, ca));
  Declare(params, kV, "v", KI_TYPE_VECTOR, offsetof(AllTypes, v));
  Declare(params, kP, "p", KI_TYPE_POINT, offsetof(AllTypes, p));
  Declare(params, kP2, "p2", KI_TYPE_POINT2, offsetof(AllTypes, p2));
  Declare(params, kS, "s", KI_TYPE_STRING, offsetof(AllTypes, s));
  params[kS].default_value.STR = ks::empty;
  Declare(params, kPtr, "ptr", KI_TYPE_POINTER, offsetof(AllTypes, ptr));
  Declare(params, kN, "n", KI_TYPE_NODE, offsetof(AllTypes, n));
  Declare(params, kA, "a", KI_TYPE_ARRAY, offsetof(AllTypes, a));
  params[kA].array_type = KI_TYPE_POINT;
  Declare(params, kNodes, "nodes", KI_TYPE_ARRAY, offsetof(AllTypes, nodes));
  params[kNodes].array_type = KI_TYPE_NODE;
  Declare(params, kMats, "mats", KI_TYPE_ARRAY, offsetof(AllTypes, mats));
  params[kMats].array_type = KI_TYPE_MATRIX;
  Declare(params, kM, "m", KI_TYPE_MATRIX, offsetof(AllTypes, m));
  Declare(params, kE, "e", KI_TYPE_ENUM, offsetof(AllTypes, e));
  params[kE].enum_list = kModes;
  for (uint16_t k = 0; k < 7; ++k) {
    static const char* names[] = {"g0", "g1", "g2", "g3", "g4", "g5", "g6"};
    Declare(params, uint16_t(kFlag0 + k), names[k], KI_TYPE_BOOLEAN, offsetof(AllTypes, flags));
    if (structure) {
      params[kFlag0 + k].mask = 1u << k;
      params[kFlag0 + k].bit = k;
    }
  }
  Declare(params, kName, "name", KI_TYPE_STRING, offsetof(AllTypes, name));
  params[kName].default_value.STR = ks::empty;

  auto* entry = new KtNodeEntry{};
  entry->name = KtString(type_name);
  entry->type = node_type;
  entry->output_type = KI_TYPE_NONE;
  entry->nparams = kParamCount;
  entry->params = params;
  entry->m_poffset1 = 0;  // every parameter counts as common, so inherited reads reach them all
  entry->m_poffset2 = kName;
  entry->struct_size = structure ? uint32_t(sizeof(AllTypes)) : 0;
  entry->metadata = MetaDataStoreCreate();
  KtParamValue synonym;
  synonym.STR = KtString("old_f");
  MetaDataStoreSet(entry->metadata, KtString("f"), ks::_synonym, KI_TYPE_STRING, &synonym);
  KtParamValue yes;
  yes.BOOL = true;
  MetaDataStoreSet(entry->metadata, KtString("p"), ks::_triggers_rebuild, KI_TYPE_BOOLEAN, &yes);
  return entry;
}

inline KtNodeEntry* MakeOptionsEntry() {
  auto* params = new KtParamEntry[2]();
  Declare(params, 0, "ignore_list", KI_TYPE_ARRAY, 0);
  params[0].array_type = KI_TYPE_STRING;
  Declare(params, 1, "name", KI_TYPE_STRING, 0);
  params[1].default_value.STR = ks::empty;
  auto* entry = new KtNodeEntry{};
  entry->name = KtString("test_options");
  entry->type = KI_NODE_OPTIONS;
  entry->nparams = 2;
  entry->params = params;
  entry->m_poffset1 = 1;
  entry->m_poffset2 = 1;
  return entry;
}

inline void InstallTestTypes() {
  static const bool installed = [] {
    StandInInstallEntry(MakeAllTypesEntry("values_struct", true));
    StandInInstallEntry(MakeAllTypesEntry("values_slots", false));
    StandInInstallEntry(MakeOptionsEntry());
    StandInInstallEntry(MakeAllTypesEntry("values_shape", true, KI_NODE_SHAPE));
    StandInInstallEntry(MakeAllTypesEntry("procedural", false, KI_NODE_SHAPE));
    return true;
  }();
  (void)installed;
}

class ValuesTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    InstallTestTypes();
  }
  void TearDown() override {
    for (KtNode* node : made_) KiNodeDestroy(node);
    made_.clear();
    StandInResetUniverse();
    LoggedTest::TearDown();
  }
  KtNode* Make(const char* type) {
    KtNode* node = KiNode(type);
    if (node) made_.push_back(node);
    return node;
  }
  void Disown(KtNode* node) { std::erase(made_, node); }

 private:
  std::vector<KtNode*> made_;
};

}  // namespace kivrel::testing
