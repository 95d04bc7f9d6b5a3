/*
 * Prepares a blank shading context for a point on a light and evaluates the light's colour through
 * its links, with the light's own value as the fallback.
 */
#include "lights/light_color.h"

#include "scene/link.h"
#include "scene/node.h"
#include "trace/shader_eval.h"

namespace kivrel {

void LightTexelContext(KtShaderGlobals* sg, uint8_t tid, uint8_t context_kind) {
  *sg = KtShaderGlobals{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sg->object_to_world[i][j] = sg->world_to_object[i][j] = i == j ? 1.0f : 0.0f;
  sg->hemisphere_lighting = 1;
  sg->out_opacity = {1, 1, 1};
  sg->tid = tid;
  sg->context_kind = context_kind;
}

KtRGB EvalLightColor(const KtNode* light, uint32_t index, KtShaderGlobals* sg, KtRGB own) {
  if (!ParamIsLinked(light, int(index))) return own;
  KtParamValue value;
  // Seeded with own, because the evaluation overwrites just the channels that have a link.
  value.RGB = own;
  EvalLinkedParam(static_cast<const LinkSlot*>(light->links)[index].word, sg, &value, KI_TYPE_RGB);
  return value.RGB;
}

}  // namespace kivrel
