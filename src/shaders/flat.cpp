// flat: a constant colour without lighting; also the fallback shader "ki_bad_shader".
#include "ki/node_entry.h"

namespace kivrel {
namespace {

void Parameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGB(params, -1, "color", 1, 1, 1);
  KiNodeParamRGB(params, -1, "opacity", 1, 1, 1);
}

const KtCommonMethods kCommon = {Parameters, nullptr, nullptr, nullptr};

}  // namespace

extern const KtNodeMethods kFlatMethods;
const KtNodeMethods kFlatMethods = {&kCommon, nullptr};

}  // namespace kivrel
