/*
 * Gives the light filters a metadata mark for their parameters and a light kind test that warns
 * once per caller's flag.
 */
#include "lights/light_filter.h"

#include "core/strings.h"
#include "ki/msg.h"
#include "trace/light_record.h"

namespace kivrel {

void DeclareNotLinkable(KtMetaDataStore* mds, const char* param) {
  MetaDataSetBool(mds, KtString(param), ks::linkable, false);
}

bool OnSpotLight(const KtNode* filter, const KtShaderGlobals* sg, const char* type,
                 std::atomic<bool>* warned) {
  const LightData* light = LightDataOf(sg->light);
  if (light && light->light_kind == kLightSpot) return true;
  // exchange returns the old value, so one of several racing threads logs; relaxed order suffices
  // because the flag publishes no other data.
  if (!warned->exchange(true, std::memory_order_relaxed))
    KiMsgWarning("[%s] '%s' hooked up to non-spotlight node '%s'", type, NodeName(filter),
                 sg->light ? NodeName(sg->light) : "(null)");
  return false;
}

}  // namespace kivrel
