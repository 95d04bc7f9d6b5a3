// utility: colours a surface by one of many geometric or diagnostic quantities and shades
// it with a simple model; the session's default shader is one.
#include "core/strings.h"
#include "ki/node_entry.h"
#include "scene/metadata_store.h"

namespace kivrel {
namespace {

const char* kColorModes[] = {"color",   "ng",         "ns",        "n",           "bary",
                             "uv",      "u",          "v",         "dpdu",        "dpdv",
                             "p",       "prims",      "uniformid", "wire",        "polywire",
                             "obj",     "edgelength", "floatgrid", "reflectline", "bad_uvs",
                             "nlights", "id",         "bumpdiff",  "pixelerror",  nullptr};
const char* kShadeModes[] = {"ndoteye", "lambert", "flat", "ambocc", "plastic", nullptr};
const char* kOverlayModes[] = {"none", "wire", "polywire", nullptr};

void NotLinkable(KtMetaDataStore* mds, KtString param) {
  KtParamValue off;
  off.BOOL = false;
  MetaDataStoreSet(mds, param, ks::linkable, KI_TYPE_BOOLEAN, &off);
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamEnum(params, -1, "color_mode", 0, kColorModes);
  KiNodeParamEnum(params, -1, "shade_mode", 0, kShadeModes);
  KiNodeParamEnum(params, -1, "overlay_mode", 0, kOverlayModes);
  KiNodeParamRGB(params, -1, "color", 1, 1, 1);
  KiNodeParamFlt(params, -1, "opacity", 1);
  KiNodeParamFlt(params, -1, "ao_distance", 100);
  NotLinkable(mds, ks::color_mode);
  NotLinkable(mds, KtString("shade_mode"));
  NotLinkable(mds, ks::overlay_mode);
}

const KtCommonMethods kCommon = {Parameters, nullptr, nullptr, nullptr};

}  // namespace

extern const KtNodeMethods kUtilityMethods;
const KtNodeMethods kUtilityMethods = {&kCommon, nullptr};

}  // namespace kivrel
