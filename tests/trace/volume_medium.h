// "test_medium": a homogeneous volume shader that sets its coefficients through the volume
// interface, constant over the volume: extinction "attenuation", "emission", and "scattering"
// with anisotropy "g". Installed before a scene text names it.
#pragma once

#include "ki.h"
#include "ki/shader.h"

namespace kivrel::testing {

inline void MediumParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGB(params, -1, "attenuation", 0, 0, 0);
  KiNodeParamRGB(params, -1, "emission", 0, 0, 0);
  KiNodeParamRGB(params, -1, "scattering", 0, 0, 0);
  KiNodeParamFlt(params, -1, "g", 0);
}
inline void MediumEvaluate(KtNode* node, KtShaderGlobals* sg) {
  KiShaderGlobalsSetVolumeAttenuation(sg, KiShaderEvalParamFuncRGB(sg, node, 0));
  KiShaderGlobalsSetVolumeEmission(sg, KiShaderEvalParamFuncRGB(sg, node, 1));
  KiShaderGlobalsSetVolumeScattering(sg, KiShaderEvalParamFuncRGB(sg, node, 2),
                                     KiShaderEvalParamFuncFlt(sg, node, 3));
}
inline const KtCommonMethods kMediumCommon = {MediumParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kMediumShader = {MediumEvaluate};
inline const KtNodeMethods kMediumMethods = {&kMediumCommon, &kMediumShader};

inline void InstallTestMedium() {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_medium", nullptr, &kMediumMethods, nullptr);
}

}  // namespace kivrel::testing
