// "uv_step": a stand-in for an image shader, a picture of two colours split along u or v:
// "high" where the coordinate named by "axis" (0 u, 1 v) lies above "edge", "low" elsewhere.
// It reads only u and v, so it runs on the texel contexts of lights, which have no hit.
#pragma once

#include "ki.h"

namespace kivrel::testing {

inline void UvStepParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamInt(params, -1, "axis", 0);
  KiNodeParamFlt(params, -1, "edge", 0.5f);
  KiNodeParamRGB(params, -1, "low", 0, 0, 0);
  KiNodeParamRGB(params, -1, "high", 1, 1, 1);
}
inline void UvStepEvaluate(KtNode* node, KtShaderGlobals* sg) {
  const float coord = KiShaderEvalParamFuncInt(sg, node, 0) == 0 ? sg->u : sg->v;
  sg->out.RGB = coord > KiShaderEvalParamFuncFlt(sg, node, 1) ? KiShaderEvalParamFuncRGB(sg, node, 3)
                                                              : KiShaderEvalParamFuncRGB(sg, node, 2);
}
inline const KtCommonMethods kUvStepCommon = {UvStepParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kUvStepShader = {UvStepEvaluate};
inline const KtNodeMethods kUvStepMethods = {&kUvStepCommon, &kUvStepShader};

inline void InstallUvStep() {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "uv_step", nullptr, &kUvStepMethods, nullptr);
}

}  // namespace kivrel::testing
