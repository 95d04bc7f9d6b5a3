// lambert: a purely diffuse surface, lit by the light loop and by indirect diffuse rays; it
// writes the two parts to AOVs of their own.
#include "ki/node_entry.h"
#include "shaders/shader_frame.h"
#include "trace/lighting.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Flt("Kd", 0.7f),
    param::Rgb("Kd_color", 1, 1, 1),
    param::Rgb("opacity", 1, 1, 1),
    param::Str("aov_direct_diffuse", "direct_diffuse").Fixed(),
    param::Str("aov_indirect_diffuse", "indirect_diffuse").Fixed(),
};
enum Param {
  kKd = ParamIndex(kParams, "Kd"),
  kKdColor = ParamIndex(kParams, "Kd_color"),
  kOpacity = ParamIndex(kParams, "opacity"),
};

// The AOV names, as update read them: direct, then indirect.
struct LambertData {
  KtString aov[AovCount(kParams)];
};

void Update(KtNode* node, void*) {
  if (LambertData* data = BlockOf<LambertData>(node)) UpdateAovNames<kParams>(node, data->aov);
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  KtRGB o = OpacityPrologue(sg, node, kOpacity);
  if (FastOpacitySkips(sg, &o) || IsShadowRay(sg) || Negligible(o)) return;
  const KtRGB D = EvalFlt(sg, node, kKd) * EvalRGB(sg, node, kKdColor);
  if (Negligible(D)) {
    sg->out.RGB = {0, 0, 0};
    return;
  }
  const KtVector n = sg->normal_facing;
  const KtRGB direct = IntegrateDirectDiffuse(sg, &n) * D;
  const KtRGB indirect = IntegrateIndirectDiffuse(sg, &n) * D;
  sg->out.RGB = direct + indirect;
  sg->out_opacity = o;
  if (const LambertData* data = BlockOf<LambertData>(node)) {
    WriteAov(sg, data->aov[0], direct);
    WriteAov(sg, data->aov[1], indirect);
  }
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<LambertData>, Update,
                                 FinishBlock<LambertData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kLambertMethods;
const KtNodeMethods kLambertMethods = {&kCommon, &kShader};

}  // namespace kivrel
