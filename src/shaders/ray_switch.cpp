// ray_switch: one input per kind of ray, so that a surface can look different to the camera,
// to shadows, reflections, refractions, diffuse and glossy rays.
#include "ki/node_entry.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Rgba("camera", 1, 1, 1, 1),     param::Rgba("shadow", 1, 1, 1, 1),
    param::Rgba("reflection", 1, 1, 1, 1), param::Rgba("refraction", 1, 1, 1, 1),
    param::Rgba("diffuse", 1, 1, 1, 1),    param::Rgba("glossy", 1, 1, 1, 1),
};

// The input answering a ray type; a type that is not exactly one of them (a combination of
// bits among them) answers none.
int InputFor(uint16_t ray_type) {
  switch (ray_type) {
    case KI_RAY_CAMERA:
      return ParamIndex(kParams, "camera");
    case KI_RAY_SHADOW:
      return ParamIndex(kParams, "shadow");
    case KI_RAY_REFLECTION:
      return ParamIndex(kParams, "reflection");
    case KI_RAY_REFRACTION:
      return ParamIndex(kParams, "refraction");
    case KI_RAY_DIFFUSE:
      return ParamIndex(kParams, "diffuse");
    case KI_RAY_GLOSSY:
      return ParamIndex(kParams, "glossy");
    default:
      return -1;
  }
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const int input = InputFor(sg->ray_type);
  sg->out.RGBA = input < 0 ? KtRGBA{0, 0, 0, 0} : EvalRGBA(sg, node, input);
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, nullptr, nullptr, nullptr};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kRaySwitchMethods;
const KtNodeMethods kRaySwitchMethods = {&kCommon, &kShader};

}  // namespace kivrel
