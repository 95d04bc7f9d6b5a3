// light_decay: fades a light in over a near range and out over a far range of distances from
// it, with smooth steps, whatever the light's own falloff.
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "lights/light_filter.h"
#include "trace/shader_eval.h"

namespace kivrel {
namespace {

enum Param { kUseNear, kUseFar, kNearStart, kNearEnd, kFarStart, kFarEnd };

struct LightDecayData {
  bool use_near, use_far;
  float near_start, near_end, far_start, far_end;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamBool(params, -1, "use_near_atten", false);
  KiNodeParamBool(params, -1, "use_far_atten", false);
  KiNodeParamFlt(params, -1, "near_start", 0);
  KiNodeParamFlt(params, -1, "near_end", 0);
  KiNodeParamFlt(params, -1, "far_start", 0);
  KiNodeParamFlt(params, -1, "far_end", 0);
  for (const char* p : {"use_near_atten", "use_far_atten", "near_start", "near_end", "far_start", "far_end"})
    DeclareNotLinkable(mds, p);
}

void Initialize(KtNode* node, void*) { CreateFilterBlock<LightDecayData>(node); }

void Update(KtNode* node, void*) {
  LightDecayData* d = FilterBlock<LightDecayData>(node);
  if (!d) return;
  d->use_near = ShaderParamSlot(node, kUseNear)->BOOL;
  d->use_far = ShaderParamSlot(node, kUseFar)->BOOL;
  d->near_start = ShaderParamSlot(node, kNearStart)->FLT;
  d->near_end = ShaderParamSlot(node, kNearEnd)->FLT;
  d->far_start = ShaderParamSlot(node, kFarStart)->FLT;
  d->far_end = ShaderParamSlot(node, kFarEnd)->FLT;
}

void Finish(KtNode* node) { ReleaseFilterBlock(node); }

// Dark before the start, rising to full at the end; an empty range is dark up to its end.
float FadeIn(float d, float start, float end) {
  if (start > d) return 0;
  if (!(end > d)) return 1;
  return end > start ? SmoothStep((d - start) / (end - start)) : 0;
}
// Full up to the start, falling to dark at the end; an empty range is dark beyond its start.
float FadeOut(float d, float start, float end) {
  if (d > end) return 0;
  if (!(d > start)) return 1;
  return end > start ? SmoothStep((end - d) / (end - start)) : 0;
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const LightDecayData* d = FilterBlock<LightDecayData>(node);
  if (!d) return;
  const float distance = sg->light_distance;
  float f = 1;
  if (d->use_near) f = FadeIn(distance, d->near_start, d->near_end);
  if (d->use_far) f *= FadeOut(distance, d->far_start, d->far_end);
  KtRGB& r = sg->light_radiance_unoccluded;
  r = {r.r * f, r.g * f, r.b * f};
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kLightDecayMethods;
const KtNodeMethods kLightDecayMethods = {&kCommon, &kShader};

}  // namespace kivrel
