// flat: a constant colour without lighting; also the fallback shader "ki_bad_shader". As the
// atmosphere it is a uniform fog of its colour and opacity.
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Rgb("color", 1, 1, 1),
    param::Rgb("opacity", 1, 1, 1),
};
enum Param { kColor = ParamIndex(kParams, "color"), kOpacity = ParamIndex(kParams, "opacity") };

// The colour leaving a stretch of fog: what comes from behind, partly replaced by the colour.
void Fog(KtShaderGlobals* sg, const KtRGB& c, const KtRGB& o) {
  const KtRGB& in = sg->volume_incoming;
  sg->volume_added = {c.r * o.r, c.g * o.g, c.b * o.b};
  sg->out.RGB = {c.r * o.r + (1 - o.r) * in.r, c.g * o.g + (1 - o.g) * in.g, c.b * o.b + (1 - o.b) * in.b};
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  KtRGB o = OpacityPrologue(sg, node, kOpacity);
  // The atmosphere always writes its colour: the caller reads a missing colour as an opaque
  // stretch, even on shadow rays, at zero opacity and where fast opacity would skip a surface.
  const bool atmosphere = sg->context_kind == KI_CTX_VOLUME;
  if (!atmosphere && (FastOpacitySkips(sg, &o) || IsShadowRay(sg) || Negligible(o))) return;
  const KtRGB c = EvalRGB(sg, node, kColor);
  sg->out.RGB = c;
  sg->out_opacity = o;
  if (atmosphere) Fog(sg, c, o);
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, nullptr, nullptr, nullptr};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kFlatMethods;
const KtNodeMethods kFlatMethods = {&kCommon, &kShader};

}  // namespace kivrel
