/*
 * Turns one table row into a node parameter declaration plus its metadata, and at update reads the
 * AOV names back into the slots the caller owns. Neither path keeps state of its own; the table
 * row decides the declaring call, and the table's order decides which slot a name gets.
 */
#include "shaders/shader_frame.h"

#include "core/memory.h"
#include "core/strings.h"
#include "ki/node_entry.h"
#include "ki/universe.h"
#include "scene/metadata_store.h"
#include "scene/param_values.h"

namespace kivrel {
namespace {

void SetBoolItem(KtMetaDataStore* mds, const char* param, KtString item, bool value) {
  KtParamValue v;
  v.BOOL = value;
  MetaDataStoreSet(mds, KtString(param), item, KI_TYPE_BOOLEAN, &v);
}

}  // namespace

void DeclareShaderParam(KtList* params, KtMetaDataStore* mds, const ParamSpec& p) {
  const float* v = p.v;
  switch (p.type) {
    case KI_TYPE_FLOAT:
      KiNodeParamFlt(params, -1, p.name, v[0]);
      break;
    case KI_TYPE_RGB:
      KiNodeParamRGB(params, -1, p.name, v[0], v[1], v[2]);
      break;
    case KI_TYPE_RGBA:
      KiNodeParamRGBA(params, -1, p.name, v[0], v[1], v[2], v[3]);
      break;
    case KI_TYPE_VECTOR:
      KiNodeParamVec(params, -1, p.name, v[0], v[1], v[2]);
      break;
    case KI_TYPE_POINT2:
      KiNodeParamPnt2(params, -1, p.name, v[0], v[1]);
      break;
    case KI_TYPE_POINT:
      KiNodeParamPnt(params, -1, p.name, v[0], v[1], v[2]);
      break;
    case KI_TYPE_INT:
      KiNodeParamInt(params, -1, p.name, p.i);
      break;
    case KI_TYPE_BYTE:
      KiNodeParamByte(params, -1, p.name, uint8_t(p.i));
      break;
    case KI_TYPE_BOOLEAN:
      KiNodeParamBool(params, -1, p.name, p.i != 0);
      break;
    // The declaration keeps the list and never writes through it.
    case KI_TYPE_ENUM:
      KiNodeParamEnum(params, -1, p.name, p.i, const_cast<const char**>(p.enums));
      break;
    case KI_TYPE_STRING:
      KiNodeParamStr(params, -1, p.name, p.str);
      break;
    default:
      // Returning rather than breaking keeps metadata from being set for a parameter that was not
      // declared.
      return;
  }
  // Only departures from the ParamSpec defaults are stored, so a plain parameter gets neither
  // item.
  if (!p.linkable) SetBoolItem(mds, p.name, ks::linkable, false);
  if (p.always_linear) SetBoolItem(mds, p.name, ks::always_linear, true);
}

void UpdateAovNames(KtNode* node, const ParamSpec* table, size_t count, KtString* names) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!IsAovParam(table[i])) continue;
    KtParamValue v;
    // n moves only on AOV rows, so the slots are packed: rows aov_a, opacity, aov_b fill names[0]
    // and names[1]. A failed read still takes its slot, which keeps later names in place.
    names[n++] = NodeGetParamValue(node, KtString(table[i].name), KI_TYPE_STRING, &v) ? v.STR : KtString();
  }
  // Tested after the fill, so the slots are current even when nothing is registered.
  if (!KiUniverseIsActive()) return;
  for (size_t i = 0; i < n; ++i)
    if (!names[i].empty()) KiAOVRegister(names[i].c_str(), KI_TYPE_RGB, KI_AOV_BLEND_OPACITY);
}

}  // namespace kivrel
